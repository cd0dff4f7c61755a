// The configuration reader over arbitrary files. The input holds up to
// three texts separated by NUL bytes: core.xml, core.xml.bak and
// product.xml (a text that is not there is a file that is not there; an
// empty one is an empty file). Beyond crashes, hangs and leaks it checks
// that every level read lies in -1 to 100 and that the core.xml the core
// then writes, with whatever product.xml gave it, reads back as the same
// settings: nothing read is lost at the next start.
#include <cstdint>
#include <string>

#include "fuzz_core.h"

namespace {

// The next NUL-terminated part of the input; false when none is left.
bool NextPart(const uint8_t*& data, std::size_t& size, std::string& part)
{
    if (data == nullptr)
        return false;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const std::size_t length = end ? static_cast<std::size_t>(end - data) : size;
    part.assign(reinterpret_cast<const char*>(data), length);
    if (end == nullptr) {
        data = nullptr;
    } else {
        data = end + 1;
        size -= length + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using namespace fuzzcore;
    QuietCore& core = Core();
    RemoveWorkFiles();
    ResetCore(core);
    std::string part;
    for (const char* name : {"core.xml", "core.xml.bak", "product.xml"}) {
        if (!NextPart(data, size, part))
            break;
        WriteWorkFile(name, part);
    }

    core.ReadConfiguration();
    CheckLevelRange(core);
    core.WriteCoreDocument();
    CheckCoreXmlReadsBack(core);
    ResetCore(core);
    return 0;
}
