// The reader of a library's dynamic section over arbitrary files: a plugin
// directory may hold any file named like a library, and the trust check
// reads every one (and every library it needs) before the loader does.
// Beyond crashes, hangs and leaks it checks that what it reads holds no
// more names than the file has bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/elf_dynamic.h"

namespace {

// One file, rewritten for every input and removed at exit.
const std::string& InputFile()
{
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fuzz-elf.XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd < 0)
            std::abort();
        close(fd);
        return pattern;
    }();
    static const struct Remover {
        ~Remover() { unlink(path.c_str()); }
    } remover;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string& path = InputFile();
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(fd);
    std::optional<ElfDynamic> dynamic = ReadElfDynamic(path);
    if (dynamic && dynamic->needed.size() > size)
        std::abort();
    return 0;
}
