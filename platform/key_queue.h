// The keys typed and not yet read, like the keyboard buffer of a PC: bounded,
// so a flood of input is dropped rather than stored without limit.
#pragma once

#include "platform/key.h"

namespace platform {

class key_queue {
public:
    static constexpr int CAPACITY = 64;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == CAPACITY; }
    int size() const { return count_; }
    // Gives false, keeping nothing, when the queue is full.
    bool push(key k) {
        if (full()) return false;
        items_[(head_ + count_++) % CAPACITY] = k;
        return true;
    }
    key pop() {
        key k = items_[head_];
        head_ = (head_ + 1) % CAPACITY;
        --count_;
        return k;
    }
    void clear() {
        head_ = count_ = 0;
        scan_left_ = -1;
    }

    // Reading as a program does, one byte a read: an extended key gives 0,
    // and its scan code on the next read.
    bool has_byte() const { return scan_left_ >= 0 || count_ > 0; }
    // Only when has_byte().
    unsigned char read_byte() {
        if (scan_left_ >= 0) {
            unsigned char scan = static_cast<unsigned char>(scan_left_);
            scan_left_ = -1;
            return scan;
        }
        key k = pop();
        if (k.extended()) scan_left_ = k.scan;
        return k.byte;
    }
    // Keys not yet read, the one half read included.
    int keys_left() const { return count_ + (scan_left_ >= 0 ? 1 : 0); }

private:
    key items_[CAPACITY];
    int head_ = 0;
    int count_ = 0;
    int scan_left_ = -1;  // the scan code still to be read of an extended key
};

// A program that keeps asking whether a key waits, without ever reading it,
// has nothing to do until something new happens. After this many such answers
// in a row the console stops answering at once and sleeps until new input or a
// signal. Real readers ask a few times at most before they read.
constexpr int UNREAD_ANSWERS_BEFORE_SLEEP = 64;

}  // namespace platform
