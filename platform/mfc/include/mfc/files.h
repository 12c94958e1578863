// The library's files: CFile over a file of the simulated machine (a Windows path), its exception, and the
// archive that serialises objects into a file.
#pragma once

#include <mfc/strings.h>

class AFX_API CFileException : public CException {
  DECLARE_DYNAMIC(CFileException)
 public:
  enum {
    none = 0,
    genericException = 1,
    fileNotFound = 2,
    badPath = 3,
    tooManyOpenFiles = 4,
    accessDenied = 5,
    invalidFile = 6,
    removeCurrentDir = 7,
    directoryFull = 8,
    badSeek = 9,
    hardIO = 10,
    sharingViolation = 11,
    lockViolation = 12,
    diskFull = 13,
    endOfFile = 14,
  };
  explicit CFileException(int cause = none, LONG osError = -1, LPCSTR fileName = nullptr)
      : m_cause(cause), m_lOsError(osError), m_strFileName(fileName) {}
  BOOL GetErrorMessage(LPSTR text, UINT maxChars, UINT* helpContext = nullptr) const override;
  static int PASCAL OsErrorToException(LONG osError);

  int m_cause;
  LONG m_lOsError;
  CString m_strFileName;
};

class AFX_API CFile : public CObject {
  DECLARE_DYNAMIC(CFile)
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareCompat = 0x0000,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };
  static constexpr UINT hFileNull = static_cast<UINT>(-1);

  CFile() = default;
  // Opens the file or throws a CFileException*.
  CFile(LPCSTR fileName, UINT openFlags);
  ~CFile() override;

  // FALSE (and the exception filled when given) when the file cannot be opened.
  virtual BOOL Open(LPCSTR fileName, UINT openFlags, CFileException* error = nullptr);
  // The bytes read (fewer at the end of the file); a read error throws.
  virtual UINT Read(void* buffer, UINT count);
  // Writes everything or throws (CFileException::diskFull when the file system is full).
  virtual void Write(const void* buffer, UINT count);
  virtual LONG Seek(LONG offset, UINT from);
  void SeekToBegin() { Seek(0, begin); }
  DWORD SeekToEnd() { return static_cast<DWORD>(Seek(0, end)); }
  virtual DWORD GetLength() const;
  virtual DWORD GetPosition() const;
  virtual void Flush();
  // Closes the file; an error throws.
  virtual void Close();
  // Closes the file ignoring errors.
  virtual void Abort();
  CString GetFileName() const;
  CString GetFilePath() const { return m_strFileName; }

  UINT m_hFile = hFileNull;  // the open file's descriptor, hFileNull when closed

 protected:
  CString m_strFileName;
};

// Serialisation to and from a file: values in the platform's byte order, objects as their class name and schema
// followed by what their Serialize writes.
class AFX_API CArchive {
 public:
  enum Mode { store = 0, load = 1 };
  CArchive(CFile* file, UINT mode);
  ~CArchive();
  BOOL IsLoading() const { return m_nMode == load; }
  BOOL IsStoring() const { return m_nMode == store; }
  CFile* GetFile() const { return m_pFile; }
  UINT Read(void* buffer, UINT count);
  void Write(const void* buffer, UINT count);
  void Flush() {}
  void Close() {}
  void WriteObject(const CObject* object);
  // The next object, which must be of the expected class (or derived from it); throws otherwise.
  CObject* ReadObject(const CRuntimeClass* expected);

  CArchive& operator<<(BYTE v) { return Put(&v, sizeof v); }
  CArchive& operator<<(WORD v) { return Put(&v, sizeof v); }
  CArchive& operator<<(DWORD v) { return Put(&v, sizeof v); }
  CArchive& operator<<(LONG v) { return Put(&v, sizeof v); }
  CArchive& operator<<(int v) { return Put(&v, sizeof v); }
  CArchive& operator>>(BYTE& v) { return Get(&v, sizeof v); }
  CArchive& operator>>(WORD& v) { return Get(&v, sizeof v); }
  CArchive& operator>>(DWORD& v) { return Get(&v, sizeof v); }
  CArchive& operator>>(LONG& v) { return Get(&v, sizeof v); }
  CArchive& operator>>(int& v) { return Get(&v, sizeof v); }

  CFile* m_pFile;

 private:
  CArchive& Put(const void* p, UINT n) {
    Write(p, n);
    return *this;
  }
  CArchive& Get(void* p, UINT n);
  UINT m_nMode;
};

class AFX_API CArchiveException : public CException {
  DECLARE_DYNAMIC(CArchiveException)
 public:
  enum { none = 0, generic = 1, badClass = 3, badSchema = 6, endOfFile = 8 };
  explicit CArchiveException(int cause = none) : m_cause(cause) {}
  int m_cause;
};
