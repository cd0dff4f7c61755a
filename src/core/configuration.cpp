// product.xml and core.xml, read once at start before any plugin is loaded.
// What cannot be read keeps its default. A file that is missing is no
// fault; one that is there but cannot be read is reported, and a core.xml
// of that kind is kept aside, as the start is about to replace it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/dvrcore.h"
#include "faults/crash_ledger.h"
#include "log/core_log.h"
#include "xml/kept_copy.h"
#include "xml/level_entries.h"
#include "xml/xml_document.h"

namespace {

constexpr const char* kKeptCoreXml = "core.xml.unreadable";
constexpr int kMinStableSeconds = 1, kMaxStableSeconds = 86400;

bool Exists(const char* path)
{
    struct stat info;
    return ::lstat(path, &info) == 0;
}

// A symbolic link whose target is missing: as good as no file at all.
bool IsDanglingLink(const char* path)
{
    struct stat info;
    return ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && ::stat(path, &info) != 0 &&
           (errno == ENOENT || errno == ENOTDIR);
}

// The library's reason for not loading `path`, with its place when known.
std::string WhyNotLoaded(const char* path)
{
    XmlDocument attempt;
    attempt.LoadFresh(path);
    std::string reason = attempt.ErrorDesc();
    if (attempt.ErrorRow() > 0)
        reason += " at row " + std::to_string(attempt.ErrorRow()) + " column " + std::to_string(attempt.ErrorCol());
    return reason;
}

// A core.xml that is there but cannot be read (damaged, nested too deeply,
// not readable by the core's user, no regular file) would be replaced by
// the rewrite at the end of the start, and the operator's settings in it
// lost: it is kept under a free name instead, never over a copy kept by an
// earlier start. A dangling link is a missing file and is left alone.
void KeepUnreadableCoreXml()
{
    if (!Exists("core.xml") || IsDanglingLink("core.xml"))
        return;
    const std::string reason = WhyNotLoaded("core.xml");
    const std::string kept = xml::MoveToFreeKeptName("core.xml", kKeptCoreXml);
    if (!kept.empty())
        CoreLog(kLogWarning, "core.xml could not be read (%s), kept as %s; the default settings apply",
                reason.c_str(), kept.c_str());
    else
        CoreLog(kLogWarning, "core.xml could not be read (%s); the default settings apply", reason.c_str());
}

// The first element child of the root with that name, or null.
const TiXmlElement* RootChild(const XmlDocument& document, const char* name)
{
    const TiXmlElement* root = document.RootElement();
    return root ? root->FirstChildElement(name) : nullptr;
}

}  // namespace

void dvrcore::ReadConfiguration()
{
    XmlDocument document;
    if (document.SafeLoadFile("product.xml")) {
        if (const TiXmlElement* product = RootChild(document, "Product")) {
            if (const char* family = product->Attribute("Family")) {
                productFamily = family;
            }
            if (const char* version = product->Attribute("Version")) {
                productVersion = version;
            }
        }
        // The operator's stable window for the crash ledger (see faults/crash_ledger.h).
        int stableSeconds = 0;
        if (ReadIntAttribute(RootChild(document, "CrashLedger"), "StableSeconds", stableSeconds) &&
            stableSeconds >= kMinStableSeconds && stableSeconds <= kMaxStableSeconds)
            faults::SetStableSeconds(stableSeconds);
    } else if (Exists("product.xml")) {
        CoreLog(kLogWarning, "product.xml could not be read (%s); the built-in product names apply",
                WhyNotLoaded("product.xml").c_str());
    }

    if (!document.SafeLoadFile("core.xml")) {
        KeepUnreadableCoreXml();
        return;
    }
    int throttling = 0;
    if (ReadIntAttribute(RootChild(document, "Memory"), "Throttling", throttling)) {
        throttlingEnabled = throttling != 0;
    }
    ForEachLevelEntry(document.RootElement(),
                      [this](uint32_t index, int level) { levels.SetLogLevel(index, static_cast<int8_t>(level)); });
}
