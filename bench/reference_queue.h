// The least work that queued delivery needs, as the reference for the
// core's event queue: the sender's record and a malloc copy of its payload
// handed through a mutex, condition variable and deque to one consumer
// thread, which calls one function per plugin and frees the copy.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "dvrcore/plugin.h"

class ReferenceQueue {
public:
    explicit ReferenceQueue(std::vector<PluginEntry> plugins) : plugins_(std::move(plugins))
    {
        consumer_ = std::thread([this] { Consume(); });
    }
    ~ReferenceQueue()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        consumer_.join();
    }

    std::thread& consumer() { return consumer_; }

    void Send(const _EventParmsIn& event)
    {
        _EventParmsIn record = event;
        record.data = std::malloc(event.dataLength);
        std::memcpy(record.data, event.data, event.dataLength);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(record);
        }
        ready_.notify_one();
    }

private:
    void Consume()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            _EventParmsIn record = queue_.front();
            queue_.pop_front();
            lock.unlock();
            _EventParmsOut reply{};
            for (PluginEntry plugin : plugins_)
                plugin(&record, &reply);
            std::free(record.data);
            lock.lock();
        }
    }

    std::vector<PluginEntry> plugins_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<_EventParmsIn> queue_;
    bool stopping_ = false;
    std::thread consumer_;
};
