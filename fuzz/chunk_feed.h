#pragma once
// The fuzz input as a device's byte stream in chunks: from `at` on, each chunk is a length byte
// and that many bytes (cut to what is left); a zero length stands for a time-out of the link.
// `after` runs once each chunk has been handed over.
#include <cstddef>
#include <cstdint>

namespace fuzz {

template <class Link, class AfterChunk>
void FeedChunks(Link& link, const uint8_t* data, size_t size, size_t at, AfterChunk after) {
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        if (n == 0)
            link.OnTimeout();
        else
            link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
        after();
    }
}

template <class Link>
void FeedChunks(Link& link, const uint8_t* data, size_t size, size_t at) {
    FeedChunks(link, data, size, at, [] {});
}

}  // namespace fuzz
