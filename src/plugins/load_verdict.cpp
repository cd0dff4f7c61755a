/*
 * Turns the outcome of a plugin's Load call into a verdict and builds the texts for load failures.
 * JudgeLoad runs its checks in a fixed order and the first that fails decides level and message;
 * logging and releasing the library are left to the caller.
 */
#include "plugins/load_verdict.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint32_t kLastSourceIndex = 255;  // accepted, but without a level slot

std::string Format(const char* format, ...)
{
    va_list args, again;
    va_start(args, format);
    // The measuring call uses up args, so the writing call needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null. A
    // formatting error gives a negative length and so an empty text.
    if (length > 0)
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

LoadVerdict Rejected(int level, std::string message)
{
    LoadVerdict verdict;
    verdict.accepted = false;
    verdict.level = level;
    verdict.message = std::move(message);
    return verdict;
}

}  // namespace

LoadVerdict JudgeLoad(const std::string& filename, int result, const _LoadParmsOut& reply, bool idKnown)
{
    const char* name = filename.c_str();
    auto id = static_cast<unsigned long>(reply.id);
    if (result != 0 || reply.loadError != 0)
        return Rejected(kLogCritical,
                        Format("plugin %s load returned %d error %d", name, result, reply.loadError));
    if (idKnown)
        return Rejected(kLogWarning, Format("plugin %s ID 0x%08lX already loaded", name, id));
    // Index 255 still passes; 256 is the first one rejected.
    if (DVR_SOURCE_INDEX(reply.id) > kLastSourceIndex)
        return Rejected(kLogCritical,
                        Format("plugin %s ID 0x%08lX exceeds the log level array size, set "
                               "LogLevelArraySize to 0xfff",
                               name, id));
    // A default LoadVerdict means accepted, with an empty message.
    return LoadVerdict{};
}

std::string OpenFailureMessage(const std::string& filename, const std::string& reason)
{
    return Format("Core: Failed to load plugin '%s': %s", filename.c_str(), reason.c_str());
}

std::string MissingLoadMessage(const std::string& filename)
{
    return Format("Core: Failed to load plugin: %s (missing symbol)", filename.c_str());
}
