// Reading the crash ledger: its lines parsed back, and the identity of a
// library file as the ledger records it.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "faults/crash_ledger.h"

namespace faults {

namespace {

// Fields 0 to 2 are the kind and two numbers, 3 to 6 are words and 7 to 10 the file identity;
// ParseLine checks this count before anything indexes by position.
constexpr size_t kFields = 11;

bool ParseNumber(const std::string& text, long long& value)
{
    // strtoll converts nothing in an empty text and leaves `end` on the terminator, which would
    // pass the test below as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would reject a good
    // number.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool ParseKind(const std::string& word, LedgerKind& kind)
{
    // The words come from LedgerKindWord, so the spelling lives in one place; a new kind must be
    // added to this list too, or its lines are refused.
    for (LedgerKind candidate : {LedgerKind::kStart, LedgerKind::kStable, LedgerKind::kCrash, LedgerKind::kQuarantined})
        if (word == LedgerKindWord(candidate)) {
            kind = candidate;
            return true;
        }
    return false;
}

bool ParseIdentity(const std::vector<std::string>& fields, FileIdentity& file)
{
    // Four dashes leave `file` as the caller made it. A mix of dashes and numbers fails, since "-"
    // does not parse.
    if (fields[7] == "-" && fields[8] == "-" && fields[9] == "-" && fields[10] == "-")
        return true;
    long long values[3], seconds = 0, nanos = 0;
    for (int i = 0; i < 3; ++i)
        if (!ParseNumber(fields[7 + i], values[i]))
            return false;
    // Exactly nine digits must follow the point: "12.000000005" has its point at 2 and a size of
    // 12, giving 12 seconds and 5 nanoseconds.
    const size_t point = fields[10].find('.');
    if (point == std::string::npos || fields[10].size() != point + 10 || !ParseNumber(fields[10].substr(0, point), seconds) ||
        !ParseNumber(fields[10].substr(point + 1), nanos) || nanos < 0)
        return false;
    file = {static_cast<unsigned long long>(values[0]), static_cast<unsigned long long>(values[1]),
            static_cast<unsigned long long>(values[2]), seconds * kNanosPerSecond + nanos, true};
    return true;
}

bool ParseLine(const std::string& text, LedgerLine& line)
{
    std::vector<std::string> fields;
    std::istringstream split(text);
    // A tab at the very end adds no field, so a line with an empty eleventh field yields ten and
    // is refused.
    for (std::string field; std::getline(split, field, '\t');)
        fields.push_back(field);
    if (fields.size() != kFields || !ParseKind(fields[0], line.kind) || !ParseNumber(fields[1], line.time) ||
        !ParseNumber(fields[2], line.seconds))
        return false;
    for (int i = 3; i <= 6; ++i)
        if (fields[i].empty())
            return false;
    line.signal = fields[3];
    line.plugin = fields[4];
    line.entry = fields[5];
    line.thread = fields[6];
    return ParseIdentity(fields, line.file);
}

}  // namespace

const char* LedgerKindWord(LedgerKind kind)
{
    switch (kind) {
    case LedgerKind::kStart: return "start";
    case LedgerKind::kStable: return "stable";
    case LedgerKind::kCrash: return "crash";
    case LedgerKind::kQuarantined: return "quarantined";
    }
    return "-";
}

FileIdentity IdentityOf(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return {};
    // The modification time is summed as in ParseIdentity, so that both forms can be compared.
    return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
            static_cast<unsigned long long>(status.st_size),
            static_cast<long long>(status.st_mtim.tv_sec) * kNanosPerSecond + status.st_mtim.tv_nsec, true};
}

bool ReadLedger(const std::string& path, std::vector<LedgerLine>& lines, std::string& why)
{
    lines.clear();
    struct stat status;
    // lstat does not follow a symbolic link, so a link is refused below as not a regular file.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return true;
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "cannot be opened: " + std::string(std::strerror(errno));
        return false;
    }
    std::string text;
    for (int number = 1; std::getline(file, text); ++number) {
        LedgerLine line;
        if (!ParseLine(text, line)) {
            why = "line " + std::to_string(number) + " is no ledger line";
            return false;
        }
        lines.push_back(line);
    }
    return true;
}

}  // namespace faults
