#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// Growable circular byte buffer. An empty ring holds no storage; capacity grows in
// steps of 128 up to 4096; at 4096 the oldest byte is dropped for every new one. Not thread-safe:
// ComPort guards each ring with a lock of its own.
class ByteRing {
public:
    static constexpr int kGrowStep = 128;
    static constexpr int kMaxSize = 4096;

    ByteRing() = default;
    ByteRing(const ByteRing &) = delete;
    ByteRing &operator=(const ByteRing &) = delete;

    // Appends one byte, growing the storage or dropping the oldest byte when full.
    void Put(uint8_t b);
    // Takes the oldest byte into dst; false (dst untouched) when the ring is empty. A ring larger
    // than one grow step releases its storage when its last byte is taken.
    bool Take(uint8_t &dst);
    // Drops the n oldest bytes; n >= count releases the storage and resets the ring.
    void Discard(int n);
    // Releases the storage and resets the ring to empty.
    void Clear();

    // Put of every byte, in order (same result as n single Puts).
    void PutBytes(const uint8_t *src, int n);
    // Take of up to n bytes, in order (same result as repeated single Takes); returns how many.
    int TakeBytes(uint8_t *dst, int n);
    // TakeBytes that stops after the first `stop` byte (taken with it); returns how many.
    int TakeUntil(uint8_t *dst, int n, uint8_t stop);

    int count() const { return count_; }
    int size() const { return size_; } // capacity of the storage, 0 when none is held
    bool hasStorage() const { return data_ != nullptr; }
    int readPos() const { return readPos_; }
    int writePos() const { return writePos_; }

private:
    std::unique_ptr<uint8_t[]> data_;
    int readPos_ = 0;
    int writePos_ = 0;
    int count_ = 0;
    int size_ = 0;
};
