// Relay buffers, taken only while a socket has data and given back when it is drained, so an
// idle connection holds none. Each thread keeps a few spare buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace clash {

template <std::size_t Size>
class PooledBuffer {
public:
    static constexpr std::size_t kSize = Size;

    PooledBuffer() = default;
    PooledBuffer(PooledBuffer&&) = default;
    PooledBuffer& operator=(PooledBuffer&&) = default;
    ~PooledBuffer() { release(); }

    void acquire() {
        if (data_)
            return;
        auto& spare = pool();
        if (!spare.empty()) {
            data_ = std::move(spare.back());
            spare.pop_back();
        } else {
            data_.reset(
                new char[kSize]);  // not zeroed: only the pages a read fills become resident
        }
    }
    void release() {
        if (!data_)
            return;
        auto& spare = pool();
        if (spare.size() < kSpare)
            spare.push_back(std::move(data_));
        data_.reset();
    }
    explicit operator bool() const { return data_ != nullptr; }
    char* data() { return data_.get(); }

private:
    static constexpr std::size_t kSpare = 16;
    static std::vector<std::unique_ptr<char[]>>& pool() {
        thread_local std::vector<std::unique_ptr<char[]>> spare;
        return spare;
    }
    std::unique_ptr<char[]> data_;
};

using RelayBuffer = PooledBuffer<64 * 1024>;

}  // namespace clash
