// The library's text and geometry values: CString (8-bit text), CPoint, CSize and CRect.
#pragma once

#include <mfc/base.h>

#include <cstdarg>
#include <string>

// Wraps a std::string in the library's string interface and adds point, size and rectangle values
// built directly on the platform's structures. The string owns its characters, and the inline
// methods here that take a C string treat null as empty text. Pointers it gives out lead into its
// own storage, so a change to the text or the end of the object can invalidate them. The geometry
// classes add neither fields nor virtual functions, so they can stand in for the platform
// structures, and their arithmetic is plain int arithmetic on those fields.
class AFX_API CString {
 public:
  CString() = default;
  CString(LPCSTR text) : text_(text != nullptr ? text : "") {}  // NOLINT: converts as on the platform
  CString(LPCSTR text, int length) : text_(text != nullptr ? std::string(text, static_cast<size_t>(length)) : "") {}
  // A repeat of zero or less gives an empty string; the check comes before the cast, which would
  // turn a negative count into a huge one.
  CString(char c, int repeat = 1) : text_(static_cast<size_t>(repeat > 0 ? repeat : 0), c) {}

  int GetLength() const { return static_cast<int>(text_.size()); }
  BOOL IsEmpty() const { return text_.empty(); }
  void Empty() { text_.clear(); }
  operator LPCSTR() const { return text_.c_str(); }  // NOLINT
  LPCSTR GetString() const { return text_.c_str(); }
  // An index outside the text throws std::out_of_range. A negative one does too, since the cast
  // makes it very large, and so does the index equal to the length.
  char GetAt(int i) const { return text_.at(static_cast<size_t>(i)); }
  char operator[](int i) const { return GetAt(i); }
  void SetAt(int i, char c) { text_.at(static_cast<size_t>(i)) = c; }

  CString& operator=(LPCSTR text) {
    text_ = text != nullptr ? text : "";
    return *this;
  }
  CString& operator=(char c) {
    text_.assign(1, c);
    return *this;
  }
  CString& operator+=(LPCSTR text) {
    // Null appends nothing.
    if (text != nullptr) text_ += text;
    return *this;
  }
  CString& operator+=(const CString& s) {
    text_ += s.text_;
    return *this;
  }
  CString& operator+=(char c) {
    text_ += c;
    return *this;
  }
  // The sum is a std::string and goes through the private constructor, so zero characters inside
  // either operand are kept.
  friend CString operator+(const CString& a, const CString& b) { return CString(a.text_ + b.text_); }
  friend CString operator+(const CString& a, LPCSTR b) { return CString(a.text_ + (b != nullptr ? b : "")); }
  friend CString operator+(LPCSTR a, const CString& b) { return CString((a != nullptr ? a : "") + b.text_); }
  friend CString operator+(const CString& a, char c) { return CString(a.text_ + c); }
  friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }
  // A null pointer compares equal to an empty string.
  friend bool operator==(const CString& a, LPCSTR b) { return a.text_ == (b != nullptr ? b : ""); }
  friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
  friend bool operator!=(const CString& a, LPCSTR b) { return !(a == b); }
  // Orders by byte value and so by case: "Z" sorts before "a".
  friend bool operator<(const CString& a, const CString& b) { return a.text_ < b.text_; }

  int Compare(LPCSTR other) const;
  int CompareNoCase(LPCSTR other) const;
  // printf formatting; the result replaces the text.
  void Format(LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(LPCSTR format, va_list args);

  CString Left(int count) const;
  CString Right(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  // Index of the first (last) occurrence, -1 when there is none.
  int Find(char c, int start = 0) const;
  int Find(LPCSTR text, int start = 0) const;
  int ReverseFind(char c) const;
  CString& MakeUpper();
  CString& MakeLower();
  CString& TrimLeft();
  CString& TrimRight();
  int Replace(char from, char to);
  int Insert(int index, char c);
  int Delete(int index, int count = 1);

  // Room for at least `minLength` characters to write into; ReleaseBuffer takes the length from the terminator
  // (or the given length) afterwards.
  LPSTR GetBuffer(int minLength);
  LPSTR GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

  // The string of the calling module's string table (empty and FALSE when it has none).
  BOOL LoadString(UINT id) { return LoadStringFrom(AfxGetResourceHandle(), id); }
  BOOL LoadStringFrom(HINSTANCE module, UINT id);

 private:
  // Private and explicit, so std::string stays out of the public interface; the operators above
  // use it to wrap their results without another copy.
  explicit CString(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class CSize;
class CRect;

class CPoint : public tagPOINT {
 public:
  CPoint() : tagPOINT{0, 0} {}
  CPoint(int x0, int y0) : tagPOINT{x0, y0} {}
  CPoint(POINT p) : tagPOINT(p) {}  // NOLINT
  // Unpacks a mouse message's LPARAM, x in the low word and y in the high word, both signed:
  // 0xFFFB000A gives (10, -5).
  explicit CPoint(LPARAM packed) : tagPOINT{GET_X_LPARAM(packed), GET_Y_LPARAM(packed)} {}
  void Offset(int dx, int dy) {
    x += dx;
    y += dy;
  }
  bool operator==(POINT p) const { return x == p.x && y == p.y; }
  bool operator!=(POINT p) const { return !(*this == p); }
  CPoint operator+(POINT p) const { return CPoint(x + p.x, y + p.y); }
  CPoint operator-(POINT p) const { return CPoint(x - p.x, y - p.y); }
  CPoint& operator+=(POINT p) {
    Offset(p.x, p.y);
    return *this;
  }
  CPoint& operator-=(POINT p) {
    Offset(-p.x, -p.y);
    return *this;
  }
};

class CSize : public tagSIZE {
 public:
  CSize() : tagSIZE{0, 0} {}
  CSize(int cx0, int cy0) : tagSIZE{cx0, cy0} {}
  CSize(SIZE s) : tagSIZE(s) {}  // NOLINT
  bool operator==(SIZE s) const { return cx == s.cx && cy == s.cy; }
  bool operator!=(SIZE s) const { return !(*this == s); }
};

// The right and bottom edges lie outside the rectangle: left 10 and right 30 make a width of 20,
// covering x from 10 to 29. Nothing here forces left <= right, so widths and heights can be
// negative.
class CRect : public tagRECT {
 public:
  CRect() : tagRECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : tagRECT{l, t, r, b} {}
  CRect(const RECT& r) : tagRECT(r) {}  // NOLINT
  CRect(POINT topLeft, SIZE size) : tagRECT{topLeft.x, topLeft.y, topLeft.x + size.cx, topLeft.y + size.cy} {}
  CRect(POINT topLeft, POINT bottomRight) : tagRECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y} {}

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  // The division truncates toward zero: edges 0 and 5 give 2, edges -5 and 0 give -2.
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  // Inverted rectangles count as empty too. {5, 5, 5, 9} is empty but not null, as null needs four
  // zeros.
  BOOL IsRectEmpty() const { return right <= left || bottom <= top; }
  BOOL IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  BOOL PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void SetRect(int l, int t, int r, int b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
  }
  void SetRectEmpty() { SetRect(0, 0, 0, 0); }
  void OffsetRect(int dx, int dy) {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  }
  void OffsetRect(POINT p) { OffsetRect(p.x, p.y); }
  // Each side moves, so the width grows by twice dx: 10..30 inflated by 5 becomes 5..35.
  void InflateRect(int dx, int dy) {
    left -= dx;
    right += dx;
    top -= dy;
    bottom += dy;
  }
  // Not clamped: deflating 10..30 by 15 gives 25..15, an inverted rectangle that IsRectEmpty
  // reports as empty.
  void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
  void NormalizeRect();
  BOOL IntersectRect(LPCRECT a, LPCRECT b);
  BOOL UnionRect(LPCRECT a, LPCRECT b);
  // Shifts by the distance from the present corner, so the size stays the same.
  void MoveToXY(int x, int y) { OffsetRect(x - left, y - top); }
  operator LPRECT() { return this; }              // NOLINT
  operator LPCRECT() const { return this; }       // NOLINT
  bool operator==(const RECT& r) const { return left == r.left && top == r.top && right == r.right && bottom == r.bottom; }
  bool operator!=(const RECT& r) const { return !(*this == r); }
};
