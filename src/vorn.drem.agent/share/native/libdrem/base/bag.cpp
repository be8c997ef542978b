/*
 * Keeps fixed-size items end to end in one jvmtiAllocate block, owned by a small header struct.
 * bagAdd hands out the next slot and, when the block is full, moves all items to one twice as
 * large, so an item pointer is good only until the next bagAdd. bagDeleteAll merely resets the
 * count; the memory stays until bagDestroyBag.
 */
#include "bag.h"

#include <cstring>

#include "util.h"

struct bag {
    char* items;
    int used;
    int allocated;
    int itemSize;
};

bag* bagCreateBag(int itemSize, int initialAllocation) {
    // Rounds up to a multiple of 8 so that items keep 8-byte spacing: 12 becomes 16, and 16 stays
    // 16.
    itemSize = (itemSize + 7) & ~7;
    auto* theBag = static_cast<bag*>(jvmtiAllocate(sizeof(bag)));
    if (theBag == nullptr) return nullptr;
    if (initialAllocation < 1) initialAllocation = 1;
    theBag->items = static_cast<char*>(jvmtiAllocate(initialAllocation * itemSize));
    if (theBag->items == nullptr) {
        jvmtiDeallocate(theBag);
        return nullptr;
    }
    theBag->used = 0;
    theBag->allocated = initialAllocation;
    theBag->itemSize = itemSize;
    return theBag;
}

bag* bagDup(const bag* oldBag) {
    bag* newBag = bagCreateBag(oldBag->itemSize, oldBag->allocated);
    if (newBag != nullptr) {
        newBag->used = oldBag->used;
        std::memcpy(newBag->items, oldBag->items, static_cast<size_t>(newBag->used) * newBag->itemSize);
    }
    return newBag;
}

void bagDestroyBag(bag* theBag) {
    if (theBag == nullptr) return;
    jvmtiDeallocate(theBag->items);
    jvmtiDeallocate(theBag);
}

void* bagAdd(bag* theBag) {
    if (theBag->used >= theBag->allocated) {
        int newAllocated = theBag->allocated * 2;
        auto* newItems = static_cast<char*>(jvmtiAllocate(newAllocated * theBag->itemSize));
        // The old block is still in place here, so a failed growth leaves the bag unchanged.
        if (newItems == nullptr) return nullptr;
        std::memcpy(newItems, theBag->items, static_cast<size_t>(theBag->used) * theBag->itemSize);
        jvmtiDeallocate(theBag->items);
        theBag->items = newItems;
        theBag->allocated = newAllocated;
    }
    char* item = theBag->items + static_cast<size_t>(theBag->used++) * theBag->itemSize;
    // Slots reused after bagDeleteAll still hold old bytes, hence the clearing on each add.
    std::memset(item, 0, static_cast<size_t>(theBag->itemSize));
    return item;
}

int bagSize(const bag* theBag) { return theBag->used; }

void bagDeleteAll(bag* theBag) { theBag->used = 0; }

bool bagEnumerateOver(bag* theBag, bagEnumerateFunction func, void* arg) {
    for (int i = 0; i < theBag->used; ++i) {
        if (!func(theBag->items + static_cast<size_t>(i) * theBag->itemSize, arg)) return false;
    }
    return true;
}

void* bagItemAt(bag* theBag, int index) { return theBag->items + static_cast<size_t>(index) * theBag->itemSize; }
