// The library's list of object pointers, CObList: a doubly linked list walked through opaque positions.
#pragma once

#include <mfc/base.h>

#include <vector>

struct __POSITION {};
typedef __POSITION* POSITION;

// Walking a vector with positions, as the library's own lists of views and templates are walked: a position is
// the index plus one, null past the end.
template <typename T>
POSITION AfxFirstPosition(const std::vector<T*>& items) {
  return items.empty() ? nullptr : reinterpret_cast<POSITION>(static_cast<uintptr_t>(1));
}
template <typename T>
T* AfxNextAt(const std::vector<T*>& items, POSITION& position) {
  size_t index = reinterpret_cast<uintptr_t>(position) - 1;
  T* item = index < items.size() ? items[index] : nullptr;
  position = index + 1 < items.size() ? reinterpret_cast<POSITION>(index + 2) : nullptr;
  return item;
}

class AFX_API CObList : public CObject {
  DECLARE_DYNAMIC(CObList)
 public:
  // The block size says how many nodes the platform allocates at a time; here each node is its own allocation.
  explicit CObList(int blockSize = 10);
  ~CObList() override;

  int GetCount() const { return count_; }
  int GetSize() const { return count_; }
  BOOL IsEmpty() const { return count_ == 0; }

  CObject*& GetHead();
  CObject* GetHead() const;
  CObject*& GetTail();
  CObject* GetTail() const;
  CObject* RemoveHead();
  CObject* RemoveTail();
  POSITION AddHead(CObject* item);
  POSITION AddTail(CObject* item);
  // Removes the nodes, not the objects they point at.
  void RemoveAll();

  POSITION GetHeadPosition() const;
  POSITION GetTailPosition() const;
  // The item at the position; the position moves to the next (previous) node, null past the end.
  CObject*& GetNext(POSITION& position);
  CObject* GetNext(POSITION& position) const;
  CObject*& GetPrev(POSITION& position);
  CObject* GetPrev(POSITION& position) const;
  CObject*& GetAt(POSITION position);
  CObject* GetAt(POSITION position) const;
  void SetAt(POSITION position, CObject* item);
  void RemoveAt(POSITION position);
  POSITION InsertBefore(POSITION position, CObject* item);
  POSITION InsertAfter(POSITION position, CObject* item);
  // The first node holding the item after `after` (from the head when null), or null.
  POSITION Find(CObject* item, POSITION after = nullptr) const;
  // The node at the index from the head, or null.
  POSITION FindIndex(int index) const;

 private:
  struct Node;
  static Node* NodeAt(POSITION p);
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int count_ = 0;
  int blockSize_;
};
