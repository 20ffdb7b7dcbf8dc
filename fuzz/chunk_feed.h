#pragma once
// The fuzz input as a device's byte stream in chunks: from `at` on, each chunk is a length byte
// and that many bytes (cut to what is left); a zero length stands for a time-out of the link.
#include <cstddef>
#include <cstdint>

namespace fuzz {

template <class Link>
void FeedChunks(Link& link, const uint8_t* data, size_t size, size_t at) {
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        if (n == 0)
            link.OnTimeout();
        else
            link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
}

}  // namespace fuzz
