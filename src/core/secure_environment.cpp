/*
 * Walks the environment array once, in secure execution only, zeroing each string and then its
 * slot.
 */
#include "core/secure_environment.h"

#include <sys/auxv.h>

#include <cstring>

void ClearEnvironmentWhenSecure(char** environment)
{
    if (environment == nullptr || getauxval(AT_SECURE) == 0)
        return;
    for (char** entry = environment; *entry != nullptr; ++entry) {
        // Wiped first, because the slot holds the pointer needed here.
        std::memset(*entry, 0, std::strlen(*entry));
        *entry = nullptr;
    }
}
