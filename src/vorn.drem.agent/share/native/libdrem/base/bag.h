// A growable array of fixed-size items in JVM TI memory.
#pragma once

struct bag;

using bagEnumerateFunction = bool (*)(void* item, void* arg);

// Both return null when memory is short.
bag* bagCreateBag(int itemSize, int initialAllocation);
bag* bagDup(const bag* theBag);
void bagDestroyBag(bag* theBag);
// A zeroed new item, or null when memory is short.
void* bagAdd(bag* theBag);
int bagSize(const bag* theBag);
void bagDeleteAll(bag* theBag);
// Whether the walk ran to the end.
bool bagEnumerateOver(bag* theBag, bagEnumerateFunction func, void* arg);
// The item at index (0 <= index < size).
void* bagItemAt(bag* theBag, int index);

// N items of a trivially copyable type kept inline, the rest in a bag made
// on first need: most packets carry a handful of objects, and a bag costs
// two allocations.
template <typename T, int N>
class SmallBag {
public:
    SmallBag() = default;
    SmallBag(const SmallBag&) = delete;
    SmallBag& operator=(const SmallBag&) = delete;
    ~SmallBag() { bagDestroyBag(more_); }

    // False when memory is short.
    bool add(T item) {
        if (count_ < N) {
            items_[count_++] = item;
            return true;
        }
        if (more_ == nullptr && (more_ = bagCreateBag(sizeof(T), N)) == nullptr) return false;
        auto* slot = static_cast<T*>(bagAdd(more_));
        if (slot == nullptr) return false;
        *slot = item;
        ++count_;
        return true;
    }
    int size() const { return count_; }
    T at(int index) const {
        return index < N ? items_[index] : *static_cast<T*>(bagItemAt(more_, index - N));
    }
    void clear() {
        count_ = 0;
        if (more_ != nullptr) bagDeleteAll(more_);
    }

private:
    T items_[N];
    int count_ = 0;
    bag* more_ = nullptr;
};
