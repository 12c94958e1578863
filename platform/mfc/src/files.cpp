// Files of the simulated machine through the class library: CFile over the Linux file a Windows path names,
// its exception with the platform's kind of error descriptions, and the archive.
#include <afxwin.h>

#include <win32/paths.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Keeps a Linux descriptor in m_hFile, with hFileNull marking a closed file, and layers object
// storage on top of it. Open turns the Windows path into a Linux one and reports failure through
// its return value and the caller's exception object, while most other operations throw. Both
// routes classify errno values with the same function, so a given error gets the same cause either
// way. CArchive passes its bytes straight to the CFile, and its object format is a small header
// followed by whatever the object's Serialize writes.
IMPLEMENT_DYNAMIC(CFileException, CException)
IMPLEMENT_DYNAMIC(CArchiveException, CException)
IMPLEMENT_DYNAMIC(CFile, CObject)

namespace {

// EINVAL maps to badSeek because lseek reports it for a position before the start of the file. The
// mapping looks only at the number, so EINVAL from another call gets the same cause.
int CauseOfErrno(int error) {
  switch (error) {
    case ENOENT: return CFileException::fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG: return CFileException::badPath;
    case EMFILE:
    case ENFILE: return CFileException::tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return CFileException::accessDenied;
    case EBADF: return CFileException::invalidFile;
    case ENOSPC:
    case EDQUOT: return CFileException::diskFull;
    case EIO: return CFileException::hardIO;
    case EINVAL: return CFileException::badSeek;
    default: return CFileException::genericException;
  }
}

// Throws a pointer to a heap object, so handlers must catch CFileException* and dispose of it.
[[noreturn]] void ThrowFileError(int error, const CString& name) {
  throw new CFileException(CauseOfErrno(error), error, name);
}

void SetError(CFileException* error, int cause, int osError, LPCSTR fileName) {
  error->m_cause = cause;
  error->m_lOsError = osError;
  error->m_strFileName = fileName;
}

}  // namespace

int PASCAL CFileException::OsErrorToException(LONG osError) { return CauseOfErrno(static_cast<int>(osError)); }

BOOL CFileException::GetErrorMessage(LPSTR text, UINT maxChars, UINT* helpContext) const {
  if (helpContext != nullptr) *helpContext = 0;
  // On FALSE the text buffer is untouched, though helpContext has already been zeroed.
  if (text == nullptr || maxChars == 0) return FALSE;
  std::string name = m_strFileName.IsEmpty() ? std::string("An unnamed file") : std::string(m_strFileName);
  std::string message;
  switch (m_cause) {
    case none: message = "No error occurred."; break;
    case fileNotFound: message = name + " was not found."; break;
    case badPath: message = name + " contains an invalid path."; break;
    case tooManyOpenFiles: message = name + " could not be opened because there are too many open files."; break;
    case accessDenied: message = "Access to " + name + " was denied."; break;
    case invalidFile: message = "An invalid file handle was associated with " + name + "."; break;
    case badSeek: message = "An error occurred while positioning in " + name + "."; break;
    case hardIO: message = "A hardware I/O error was reported while accessing " + name + "."; break;
    case sharingViolation: message = "A sharing violation occurred while accessing " + name + "."; break;
    case lockViolation: message = "A locking violation occurred while accessing " + name + "."; break;
    case diskFull: message = "The disk is full while accessing " + name + "."; break;
    case endOfFile: message = "An attempt was made to access " + name + " past its end."; break;
    default: message = "An unexpected error occurred while accessing " + name + "."; break;
  }
  // One place is kept for the terminator: with maxChars 10, at most 9 characters are copied and
  // the zero goes to text[9] or earlier.
  size_t n = std::min<size_t>(message.size(), maxChars - 1);
  std::memcpy(text, message.data(), n);
  text[n] = '\0';
  return TRUE;
}

CFile::CFile(LPCSTR fileName, UINT openFlags) {
  CFileException error;
  // The details are copied into a heap exception because the local one is gone once the stack
  // unwinds.
  if (!Open(fileName, openFlags, &error)) throw new CFileException(error.m_cause, error.m_lOsError, fileName);
}

CFile::~CFile() {
  // Abort rather than Close, since Close can throw and an exception leaving a destructor ends the
  // process.
  if (m_hFile != hFileNull) Abort();
}

BOOL CFile::Open(LPCSTR fileName, UINT openFlags, CFileException* error) {
  if (m_hFile != hFileNull) Abort();
  m_strFileName = fileName;
  std::string path;
  if (fileName == nullptr || !win32::paths::ToLinux(fileName, path)) {
    if (error != nullptr) SetError(error, CFileException::badPath, ENOENT, fileName);
    return FALSE;
  }
  int flags = O_CLOEXEC;
  // The low two bits choose the access, and anything but write or read-write means read-only. For
  // example, modeCreate with modeWrite gives O_WRONLY, O_CREAT and O_TRUNC; adding modeNoTruncate
  // drops O_TRUNC. Without modeCreate, modeNoTruncate has no effect.
  switch (openFlags & 3) {
    case modeWrite: flags |= O_WRONLY; break;
    case modeReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  if (openFlags & modeCreate) flags |= O_CREAT | ((openFlags & modeNoTruncate) ? 0 : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    if (error != nullptr) SetError(error, CauseOfErrno(errno), errno, fileName);
    return FALSE;
  }
  // Linux lets a directory be opened read-only, so it has to be caught here. Opening one for
  // writing already fails above with EISDIR, and both ways end as accessDenied.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (error != nullptr) SetError(error, CFileException::accessDenied, EISDIR, fileName);
    return FALSE;
  }
  // Set only after every check has passed, so a failed Open leaves the object closed.
  m_hFile = static_cast<UINT>(fd);
  return TRUE;
}

UINT CFile::Read(void* buffer, UINT count) {
  if (m_hFile == hFileNull) ThrowFileError(EBADF, m_strFileName);
  UINT done = 0;
  // The kernel may deliver less than asked, so this goes on until count is reached or the file
  // ends. Asked for 100 with 60 left, it returns 60; a short result therefore means end of file,
  // not an error.
  while (done < count) {
    ssize_t n = ::read(static_cast<int>(m_hFile), static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError(errno, m_strFileName);
    if (n == 0) break;
    done += static_cast<UINT>(n);
  }
  return done;
}

void CFile::Write(const void* buffer, UINT count) {
  if (m_hFile == hFileNull) ThrowFileError(EBADF, m_strFileName);
  UINT done = 0;
  while (done < count) {
    ssize_t n = ::write(static_cast<int>(m_hFile), static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is reported as a full disk, which also keeps the loop from
    // spinning. Returning normally means all count bytes were accepted.
    if (n <= 0) ThrowFileError(n < 0 ? errno : ENOSPC, m_strFileName);
    done += static_cast<UINT>(n);
  }
}

LONG CFile::Seek(LONG offset, UINT from) {
  if (m_hFile == hFileNull) ThrowFileError(EBADF, m_strFileName);
  // Any origin other than current or end counts from the start. In a 100-byte file, -10 from end
  // gives position 90.
  int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
  off_t at = ::lseek(static_cast<int>(m_hFile), offset, whence);
  if (at < 0) ThrowFileError(errno, m_strFileName);
  return static_cast<LONG>(at);
}

DWORD CFile::GetLength() const {
  struct stat st;
  if (m_hFile == hFileNull || ::fstat(static_cast<int>(m_hFile), &st) != 0) ThrowFileError(EBADF, m_strFileName);
  return static_cast<DWORD>(st.st_size);
}

DWORD CFile::GetPosition() const {
  // Moving by zero from the current place reads the position without changing it; -1 stands in for
  // a closed file so that one check covers both failures.
  off_t at = m_hFile == hFileNull ? -1 : ::lseek(static_cast<int>(m_hFile), 0, SEEK_CUR);
  if (at < 0) ThrowFileError(EBADF, m_strFileName);
  return static_cast<DWORD>(at);
}

void CFile::Flush() {
  if (m_hFile != hFileNull) ::fsync(static_cast<int>(m_hFile));
}

void CFile::Close() {
  if (m_hFile == hFileNull) return;
  int fd = static_cast<int>(m_hFile);
  // Cleared before closing, so that if the throw below happens the destructor won't close the same
  // number again, which may by then belong to another file.
  m_hFile = hFileNull;
  if (::close(fd) != 0) ThrowFileError(errno, m_strFileName);
}

void CFile::Abort() {
  if (m_hFile == hFileNull) return;
  ::close(static_cast<int>(m_hFile));
  m_hFile = hFileNull;
}

CString CFile::GetFileName() const {
  // ReverseFind gives -1 when the separator is absent, so a bare name starts at 0 and comes back
  // whole. In C:\dir\a.txt the last separator is at 6, and Mid(7) yields a.txt.
  int slash = std::max(m_strFileName.ReverseFind('\\'), m_strFileName.ReverseFind('/'));
  return m_strFileName.Mid(slash + 1);
}

// ---- CArchive ------------------------------------------------------------------------------------------------

CArchive::CArchive(CFile* file, UINT mode) : m_pFile(file), m_nMode(mode & 1) {}
// The file is neither closed nor deleted here; it stays with the caller.
CArchive::~CArchive() = default;

UINT CArchive::Read(void* buffer, UINT count) { return m_pFile->Read(buffer, count); }
void CArchive::Write(const void* buffer, UINT count) { m_pFile->Write(buffer, count); }

// Turns a short read, which Read itself merely returns, into an endOfFile exception.
CArchive& CArchive::Get(void* p, UINT n) {
  if (Read(p, n) != n) throw new CArchiveException(CArchiveException::endOfFile);
  return *this;
}

// Layout: schema word, name length word, name without terminator, then the object's own data. A
// class CItem with schema 1 starts with the words 1 and 5 and five letters. The object must not be
// null, and one written twice is stored twice in full.
void CArchive::WriteObject(const CObject* object) {
  const CRuntimeClass* cls = object->GetRuntimeClass();
  WORD length = static_cast<WORD>(std::strlen(cls->m_lpszClassName));
  *this << static_cast<WORD>(cls->m_wSchema) << length;
  Write(cls->m_lpszClassName, length);
  const_cast<CObject*>(object)->Serialize(*this);
}

// Reads in exactly the order WriteObject writes. A null expected accepts any class found by name;
// otherwise the class must derive from it. Class and schema are checked before anything is
// created, and the caller owns the returned object.
CObject* CArchive::ReadObject(const CRuntimeClass* expected) {
  WORD schema = 0, length = 0;
  *this >> schema >> length;
  std::string name(length, '\0');
  if (Read(name.data(), length) != length) throw new CArchiveException(CArchiveException::endOfFile);
  const CRuntimeClass* cls = CRuntimeClass::FromName(name.c_str());
  if (cls == nullptr || (expected != nullptr && !cls->IsDerivedFrom(expected)))
    throw new CArchiveException(CArchiveException::badClass);
  if (cls->m_wSchema != schema) throw new CArchiveException(CArchiveException::badSchema);
  CObject* object = cls->CreateObject();
  if (object == nullptr) throw new CArchiveException(CArchiveException::badClass);
  // A half-loaded object has no owner yet, so it is deleted before the same exception travels on.
  try {
    object->Serialize(*this);
  } catch (...) {
    delete object;
    throw;
  }
  return object;
}
