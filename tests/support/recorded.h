#pragma once
// What a transport's thread reports to its owner, kept for the test thread to read.
#include <mutex>
#include <string>
#include <vector>

template <class T>
class Recorded {
public:
    void Add(T item) {
        std::lock_guard lock(m_lock);
        m_items.push_back(std::move(item));
    }
    std::vector<T> Items() const {
        std::lock_guard lock(m_lock);
        return m_items;
    }
    void Clear() {
        std::lock_guard lock(m_lock);
        m_items.clear();
    }
    size_t Size() const {
        std::lock_guard lock(m_lock);
        return m_items.size();
    }

private:
    mutable std::mutex m_lock;
    std::vector<T> m_items;
};

// A byte stream received in chunks: the bytes joined and the chunk sizes.
class RecordedBytes {
public:
    void Append(const char* data, size_t length) {
        std::lock_guard lock(m_lock);
        m_text.append(data, length);
        m_chunks.push_back(length);
    }
    std::string Text() const {
        std::lock_guard lock(m_lock);
        return m_text;
    }
    std::vector<size_t> Chunks() const {
        std::lock_guard lock(m_lock);
        return m_chunks;
    }

private:
    mutable std::mutex m_lock;
    std::string m_text;
    std::vector<size_t> m_chunks;
};
