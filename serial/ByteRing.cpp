/*
 * Put grows the storage in kGrowStep steps up to kMaxSize and, once full at that size, overwrites
 * the oldest byte. Take and the bulk calls read oldest first. The bulk calls repeat the
 * single-byte ones, so they share those rules, including the release of storage when the ring
 * empties.
 */
#include "serial/ByteRing.h"

#include <algorithm>
#include <cstring>

void ByteRing::Put(uint8_t b)
{
    if (count_ >= size_) {
        if (size_ < kMaxSize) {
            const int capacity = std::min(size_ + kGrowStep, kMaxSize);
            auto grown = std::make_unique<uint8_t[]>(capacity);
            // Oldest first, from readPos wrapping at size, to the start of the new storage.
            if (count_ > 0) {
                // Unwraps the old contents. For example, with size 128, readPos 100 and count 128,
                // first is 28 (slots 100 to 127), and the other 100 bytes come from slots 0 to 99.
                const int first = std::min(count_, size_ - readPos_);
                std::memcpy(grown.get(), data_.get() + readPos_, size_t(first));
                if (count_ > first)
                    std::memcpy(grown.get() + first, data_.get(), size_t(count_ - first));
            }
            data_ = std::move(grown);
            readPos_ = 0;
            writePos_ = size_; // the old size, which equals count
            size_ = capacity;
        } else {
            // When the ring is full, writePos equals readPos. Discarding one byte moves readPos
            // forward, and the new byte then overwrites the slot it freed.
            Discard(1);
        }
    }
    data_[writePos_] = b;
    if (++writePos_ == size_)
        writePos_ = 0;
    ++count_;
}

bool ByteRing::Take(uint8_t &dst)
{
    if (count_ == 0)
        return false;
    dst = data_[readPos_];
    if (++readPos_ == size_)
        readPos_ = 0;
    --count_;
    if (count_ == 0 && size_ > kGrowStep) {
        data_.reset();
        size_ = readPos_ = writePos_ = 0;
    }
    return true;
}

void ByteRing::Discard(int n)
{
    if (n <= 0)
        return;
    if (n < count_) {
        count_ -= n;
        readPos_ += n;
        if (readPos_ >= size_)
            readPos_ -= size_;
        return;
    }
    Clear();
}

void ByteRing::Clear()
{
    data_.reset();
    size_ = readPos_ = writePos_ = count_ = 0;
}

void ByteRing::PutBytes(const uint8_t *src, int n)
{
    for (int i = 0; i < n; ++i)
        Put(src[i]);
}

int ByteRing::TakeBytes(uint8_t *dst, int n)
{
    int taken = 0;
    while (taken < n && Take(dst[taken]))
        ++taken;
    return taken;
}

int ByteRing::TakeUntil(uint8_t *dst, int n, uint8_t stop)
{
    int taken = 0;
    while (taken < n && Take(dst[taken]))
        if (dst[taken++] == stop)
            break;
    return taken;
}
