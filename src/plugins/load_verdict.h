// Whether the core accepts a plugin after its Load call, and the core's
// message when it does not. These are the loader's checks, in the loader's
// order, with its exact messages. The loader acts on them; the plugin
// inspector reports them.
#pragma once

#include <cstdint>
#include <string>

#include "dvrcore/plugin.h"

struct LoadVerdict {
    bool accepted = true;
    int level = kLogInfo;  // of the message, when rejected
    std::string message;   // the core's log line, when rejected
};

// `idKnown`: the reply's ID is already a source of the core (its own, or a
// plugin loaded before this one).
LoadVerdict JudgeLoad(const std::string& filename, int result, const _LoadParmsOut& reply, bool idKnown);

// The core's messages for a library it cannot open or that lacks Load.
std::string OpenFailureMessage(const std::string& filename, const std::string& reason);
std::string MissingLoadMessage(const std::string& filename);
