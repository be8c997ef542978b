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
