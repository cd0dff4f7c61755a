// Whose files the core may run as plugin code. Root's always. The core's own
// user's only when the core started as that user with nothing to gain: a
// plugin of that user then runs with no more than the user could run anyway.
// A core that started as root, as a setuid or file-capability program, or
// that holds any capability, would hand that user's code privileges the
// user lacks, so it trusts root alone.
#pragma once

#include <sys/types.h>

struct TrustedOwners {
    uid_t user = 0;            // the effective user at loading
    bool userTrusted = false;  // the rule above; always false for root

    bool Trusts(uid_t owner) const { return owner == 0 || (userTrusted && owner == user); }
};

// The rule for this process as it is now: its effective user, and whether
// it started as that very user (the auxiliary vector keeps the user IDs of
// the start), not in secure-execution mode, with an empty permitted
// capability set.
TrustedOwners OwnersForThisProcess();
