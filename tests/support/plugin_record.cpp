// Reading a test plugin's call record and feeding its command file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core_process.h"

namespace dvrtest {

std::vector<std::string> PluginRecord::Lines() const
{
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();

    // Only whole lines count: a line that is being written may be read half.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(all.substr(start, end - start));
    return lines;
}

std::vector<std::string> PluginRecord::LinesStartingWith(const std::string& prefix) const
{
    std::vector<std::string> matching;
    for (const std::string& line : Lines())
        if (line.compare(0, prefix.size(), prefix) == 0)
            matching.push_back(line);
    return matching;
}

int PluginRecord::Count(const std::string& substring) const
{
    int count = 0;
    for (const std::string& line : Lines())
        if (line.find(substring) != std::string::npos)
            ++count;
    return count;
}

bool PluginRecord::WaitForLine(const std::string& substring, Millis timeout) const
{
    return WaitUntil([&] { return Count(substring) > 0; }, timeout);
}

void SendPluginCommand(const std::string& pluginPath, const std::string& command)
{
    // One write on an O_APPEND file: the plugin never sees half a line
    // followed by another test's text.
    std::string line = command + "\n";
    std::string path = InstallTree::CommandPath(pluginPath);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    ssize_t written = write(fd, line.data(), line.size());
    int error = errno;
    close(fd);
    if (written != static_cast<ssize_t>(line.size()))
        throw std::system_error(error, std::generic_category(), "write " + path);
}

std::string Field(const std::string& line, const std::string& key)
{
    std::istringstream words(line);
    std::string word;
    std::string prefix = key + "=";
    while (words >> word)
        if (word.compare(0, prefix.size(), prefix) == 0)
            return word.substr(prefix.size());
    return "";
}

}  // namespace dvrtest
