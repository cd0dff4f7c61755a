// The dynamic loader's cache of library names (/etc/ld.so.cache, made by
// ldconfig), which the loader consults after a library's run path and
// before its default directories: a library there may live in any
// directory ldconfig was told of (/usr/local/lib, a vendor's).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

class LoaderCache {
public:
    // The path the cache gives for `name` for this process's kind of
    // library; nothing when it has none, or the cache cannot be read. The
    // cache is read at the first question.
    std::optional<std::string> Find(const std::string& name);

private:
    void Read();

    bool read_ = false;
    std::unordered_map<std::string, std::string> paths_;
};
