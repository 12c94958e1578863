// Objects and their run-time classes, the exceptions, and the text and list values of the library.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// ---- Run-time classes ----------------------------------------------------------------------------------------

namespace {
// The map lives in the process state, which Process() makes at its first call, so a module's
// static AFX_CLASSINIT objects can register while statics are still being constructed.
std::map<std::string, const CRuntimeClass*>& SerialClasses() { return afx::Process().serialClasses; }
const CRuntimeClass* NoBase() { return nullptr; }
}  // namespace

CObject* CRuntimeClass::CreateObject() const { return m_pfnCreateObject != nullptr ? m_pfnCreateObject() : nullptr; }

// A class counts as derived from itself, since the walk starts at this class. Descriptors are
// compared by address, not by name. A null base gives FALSE: the loop ends before a null could be
// compared.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pfnGetBaseClass ? c->m_pfnGetBaseClass() : nullptr)
    if (c == base) return TRUE;
  return FALSE;
}

// A null name is looked up as the empty string, and a name without an entry gives nullptr.
const CRuntimeClass* CRuntimeClass::FromName(LPCSTR name) {
  auto it = SerialClasses().find(name != nullptr ? name : "");
  return it != SerialClasses().end() ? it->second : nullptr;
}

// The map copies the name but only points to the class, which must stay alive while it is listed.
// A second class of the same name replaces the first.
AFX_CLASSINIT::AFX_CLASSINIT(const CRuntimeClass* cls) : m_class(cls) { SerialClasses()[cls->m_lpszClassName] = cls; }

// The class lives in its module: it leaves the registry when the module's statics end (at its unload).
AFX_CLASSINIT::~AFX_CLASSINIT() {
  // The entry is erased only if it still points to this class. If module A and then module B
  // register the same name, the entry is B's, and A's unload must leave it alone.
  auto it = SerialClasses().find(m_class->m_lpszClassName);
  if (it != SerialClasses().end() && it->second == m_class) SerialClasses().erase(it);
}

// Schema 0xFFFF marks a class that cannot be serialized, which IsSerializable tests. NoBase
// returns null and so ends the walk in IsDerivedFrom.
const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), 0xFFFF, nullptr, &NoBase};
CRuntimeClass* CObject::GetRuntimeClass() const { return RUNTIME_CLASS(CObject); }
CObject::~CObject() = default;
void CObject::Serialize(CArchive&) {}
BOOL CObject::IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
BOOL CObject::IsSerializable() const { return GetRuntimeClass()->m_wSchema != 0xFFFF; }

// ---- Exceptions ----------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(CMemoryException, CException)

namespace {
// maxChars counts the terminator, and a text cut short still returns TRUE. With maxChars 5, "Out
// of memory." gives n = min(14, 4) = 4, so the buffer holds "Out " and the zero.
BOOL CopyMessage(LPSTR text, UINT maxChars, const std::string& message) {
  if (text == nullptr || maxChars == 0) return FALSE;
  size_t n = std::min<size_t>(message.size(), maxChars - 1);
  std::memcpy(text, message.data(), n);
  text[n] = '\0';
  return TRUE;
}
}  // namespace

// The base class has no text to offer: it leaves an empty string, so that a caller who ignores the
// FALSE does not read an unset buffer.
BOOL CException::GetErrorMessage(LPSTR text, UINT maxChars, UINT* helpContext) const {
  if (helpContext != nullptr) *helpContext = 0;
  if (text != nullptr && maxChars > 0) text[0] = '\0';
  return FALSE;
}

BOOL CMemoryException::GetErrorMessage(LPSTR text, UINT maxChars, UINT* helpContext) const {
  if (helpContext != nullptr) *helpContext = 0;
  return CopyMessage(text, maxChars, "Out of memory.");
}

// ---- CString -------------------------------------------------------------------------------------------------

int CString::Compare(LPCSTR other) const { return std::strcmp(text_.c_str(), other != nullptr ? other : ""); }

// The casts to unsigned char matter, because tolower is undefined for negative values other than
// EOF. The loop stops at the first difference or when both texts end: "abc" against "AB" differs
// at 'c' against the terminator and gives 99.
int CString::CompareNoCase(LPCSTR other) const {
  const char* a = text_.c_str();
  const char* b = other != nullptr ? other : "";
  for (;; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

void CString::Format(LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

// The first pass only measures, and it uses up its argument list, hence the copy. The result is
// built in a separate string, so an argument may point into this string's own text. The extra byte
// takes the terminator and is cut off again. A formatting error empties the text.
void CString::FormatV(LPCSTR format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    text_.clear();
    return;
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  text_ = std::move(out);
}

CString CString::Left(int count) const {
  return CString(text_.substr(0, static_cast<size_t>(std::clamp(count, 0, GetLength()))));
}

CString CString::Right(int count) const {
  // Out-of-range counts are clamped: for "hello", Right(2) starts at 5 - 2 = 3 and gives "lo",
  // Right(99) gives the whole text and Right(-1) an empty one.
  int n = std::clamp(count, 0, GetLength());
  return CString(text_.substr(static_cast<size_t>(GetLength() - n)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  // The start is clamped first because the limit for the count depends on it. For "hello", Mid(3,
  // 10) keeps first = 3, cuts count to 2 and gives "lo". A start past the end gives an empty
  // string, where substr alone would throw.
  first = std::clamp(first, 0, GetLength());
  count = std::clamp(count, 0, GetLength() - first);
  return CString(text_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

int CString::Find(char c, int start) const {
  if (start < 0 || start > GetLength()) return -1;
  size_t at = text_.find(c, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCSTR text, int start) const {
  // A start equal to the length is allowed. Only an empty search text can match there.
  if (text == nullptr || start < 0 || start > GetLength()) return -1;
  size_t at = text_.find(text, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char c) const {
  size_t at = text_.rfind(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString& CString::MakeUpper() {
  for (char& c : text_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *this;
}

CString& CString::MakeLower() {
  for (char& c : text_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *this;
}

CString& CString::TrimLeft() {
  size_t n = 0;
  while (n < text_.size() && std::isspace(static_cast<unsigned char>(text_[n]))) ++n;
  text_.erase(0, n);
  return *this;
}

CString& CString::TrimRight() {
  while (!text_.empty() && std::isspace(static_cast<unsigned char>(text_.back()))) text_.pop_back();
  return *this;
}

int CString::Replace(char from, char to) {
  int n = 0;
  for (char& c : text_)
    if (c == from) {
      c = to;
      ++n;
    }
  return n;
}

int CString::Insert(int index, char c) {
  // An index below zero inserts at the front and one past the end appends.
  text_.insert(static_cast<size_t>(std::clamp(index, 0, GetLength())), 1, c);
  return GetLength();
}

int CString::Delete(int index, int count) {
  // An index outside the text changes nothing. A count reaching past the end removes just what is
  // there.
  if (index >= 0 && index < GetLength() && count > 0)
    text_.erase(static_cast<size_t>(index), static_cast<size_t>(count));
  return GetLength();
}

// Growing the buffer lengthens the text itself with zero bytes, so the length is only right again
// after ReleaseBuffer. The pointer holds until the string is next changed.
LPSTR CString::GetBuffer(int minLength) {
  if (minLength > GetLength()) text_.resize(static_cast<size_t>(minLength));
  return text_.data();
}

LPSTR CString::GetBufferSetLength(int length) {
  text_.resize(static_cast<size_t>(std::max(length, 0)));
  return text_.data();
}

void CString::ReleaseBuffer(int newLength) {
  // A negative length means up to the first zero byte: GetBuffer(10) on an empty string followed
  // by writing "abc" ends with length 3. A length beyond the current one is cut, so this call
  // never grows the text.
  if (newLength < 0) newLength = static_cast<int>(std::strlen(text_.c_str()));
  text_.resize(static_cast<size_t>(std::min(newLength, GetLength())));
}

BOOL CString::LoadStringFrom(HINSTANCE module, UINT id) {
  // The identifier is cut to 16 bits. An identifier that is not found empties the text and returns
  // FALSE, while an entry without data empties it and returns TRUE.
  const RESOURCE_ENTRY* e = gui::resources::Find(module, RT_STRING, static_cast<WORD>(id));
  text_ = e != nullptr && e->data != nullptr ? static_cast<const char*>(e->data) : "";
  return e != nullptr;
}

// ---- CRect ---------------------------------------------------------------------------------------------------

void CRect::NormalizeRect() {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
}

BOOL CRect::IntersectRect(LPCRECT a, LPCRECT b) { return ::IntersectRect(this, a, b); }
BOOL CRect::UnionRect(LPCRECT a, LPCRECT b) { return ::UnionRect(this, a, b); }

// ---- CObList -------------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CObList, CObject)

struct CObList::Node : __POSITION {
  // A POSITION is the address of a node, through the __POSITION base. It becomes invalid when its
  // node is removed.
  Node* next = nullptr;
  Node* prev = nullptr;
  CObject* item = nullptr;
};

CObList::Node* CObList::NodeAt(POSITION p) { return static_cast<Node*>(p); }

CObList::CObList(int blockSize) : blockSize_(blockSize) {}
// Only the nodes are deleted. The objects in the list belong to whoever put them there.
CObList::~CObList() { RemoveAll(); }

// The list must not be empty for the head and tail getters, nor for RemoveHead and RemoveTail. The
// reference lets the caller replace the stored pointer in place.
CObject*& CObList::GetHead() { return head_->item; }
CObject* CObList::GetHead() const { return head_->item; }
CObject*& CObList::GetTail() { return tail_->item; }
CObject* CObList::GetTail() const { return tail_->item; }

CObject* CObList::RemoveHead() {
  // The item is read first because RemoveAt deletes the node.
  CObject* item = head_->item;
  RemoveAt(head_);
  return item;
}

CObject* CObList::RemoveTail() {
  CObject* item = tail_->item;
  RemoveAt(tail_);
  return item;
}

// An empty list goes through AddTail, which sets both ends and does not call back here, so the
// detour from InsertBefore with a null position ends too.
POSITION CObList::AddHead(CObject* item) { return head_ != nullptr ? InsertBefore(head_, item) : AddTail(item); }

POSITION CObList::AddTail(CObject* item) {
  Node* n = new Node;
  n->item = item;
  n->prev = tail_;
  if (tail_ != nullptr) tail_->next = n;
  else head_ = n;
  tail_ = n;
  ++count_;
  return n;
}

void CObList::RemoveAll() {
  for (Node* n = head_; n != nullptr;) {
    Node* next = n->next;
    delete n;
    n = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
}

POSITION CObList::GetHeadPosition() const { return head_; }
POSITION CObList::GetTailPosition() const { return tail_; }

// Returns the item at the old position and moves the position on, to null after the last item. A
// caller who keeps a copy of the old position may remove that node and continue.
CObject*& CObList::GetNext(POSITION& position) {
  Node* n = NodeAt(position);
  position = n->next;
  return n->item;
}
CObject* CObList::GetNext(POSITION& position) const {
  Node* n = NodeAt(position);
  position = n->next;
  return n->item;
}
CObject*& CObList::GetPrev(POSITION& position) {
  Node* n = NodeAt(position);
  position = n->prev;
  return n->item;
}
CObject* CObList::GetPrev(POSITION& position) const {
  Node* n = NodeAt(position);
  position = n->prev;
  return n->item;
}
CObject*& CObList::GetAt(POSITION position) { return NodeAt(position)->item; }
CObject* CObList::GetAt(POSITION position) const { return NodeAt(position)->item; }
void CObList::SetAt(POSITION position, CObject* item) { NodeAt(position)->item = item; }

// Each conditional picks the link that led to this node: the neighbour's, or the list's own end
// when there is no neighbour. Removing the only node therefore sets both head_ and tail_ to null.
void CObList::RemoveAt(POSITION position) {
  Node* n = NodeAt(position);
  (n->prev != nullptr ? n->prev->next : head_) = n->next;
  (n->next != nullptr ? n->next->prev : tail_) = n->prev;
  delete n;
  --count_;
}

// A null position inserts at the head, whereas InsertAfter with a null position appends at the
// tail.
POSITION CObList::InsertBefore(POSITION position, CObject* item) {
  if (position == nullptr) return AddHead(item);
  Node* at = NodeAt(position);
  Node* n = new Node;
  n->item = item;
  n->next = at;
  // The old predecessor is taken over before at->prev is redirected to the new node, otherwise the
  // front part of the list would be lost.
  n->prev = at->prev;
  (at->prev != nullptr ? at->prev->next : head_) = n;
  at->prev = n;
  ++count_;
  return n;
}

POSITION CObList::InsertAfter(POSITION position, CObject* item) {
  if (position == nullptr || NodeAt(position) == tail_) return AddTail(item);
  return InsertBefore(NodeAt(position)->next, item);
}

// The search compares pointers and starts behind the given position, so passing each result back
// in finds duplicates one after another.
POSITION CObList::Find(CObject* item, POSITION after) const {
  for (Node* n = after != nullptr ? NodeAt(after)->next : head_; n != nullptr; n = n->next)
    if (n->item == item) return n;
  return nullptr;
}

// The index counts from zero: index 2 takes two steps from the head. An index past the end gives
// null.
POSITION CObList::FindIndex(int index) const {
  if (index < 0) return nullptr;
  Node* n = head_;
  while (n != nullptr && index-- > 0) n = n->next;
  return n;
}
