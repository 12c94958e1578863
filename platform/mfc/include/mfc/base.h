// The class library's foundation: what every class of the library is built on (the export mark, objects with
// run-time class information, dynamic creation and serialisation, exceptions), and the module a piece of code
// belongs to.
//
// The library is one shared instance per process; each module built on it (a DLL or a program) links its small
// per-module part whole (the application object and the entry point), so that every module keeps its own
// application object and resources. Calls that need "this module" (the resource handle, the application) are
// inline and answer for the module that calls them.
#pragma once

#include <gui.h>

#include <cstddef>

#define AFX_API __attribute__((visibility("default")))
#define AFX_MODULE_LOCAL __attribute__((visibility("hidden")))
#define afx_msg
#ifndef PASCAL
#define PASCAL
#endif

typedef const char* LPCTSTR;
typedef char* LPTSTR;
typedef char TCHAR;
#ifndef _T
#define _T(x) x
#endif

class CArchive;
class CObject;
class CWinApp;

// ---- This module ---------------------------------------------------------------------------------------------

struct AFX_MODULE_STATE {
  CWinApp* app = nullptr;          // the module's one application object
  HINSTANCE instance = nullptr;    // the module handle the loader gave the entry point
  HINSTANCE resources = nullptr;   // where the module's resources are found (the module itself by default)
};
// The calling module's state (each module has its own: the function is in the per-module part).
AFX_MODULE_LOCAL AFX_MODULE_STATE* AfxGetModuleState();

inline CWinApp* AfxGetApp() { return AfxGetModuleState()->app; }
inline HINSTANCE AfxGetInstanceHandle() { return AfxGetModuleState()->instance; }
inline HINSTANCE AfxGetResourceHandle() {
  AFX_MODULE_STATE* s = AfxGetModuleState();
  return s->resources != nullptr ? s->resources : s->instance;
}
inline void AfxSetResourceHandle(HINSTANCE h) { AfxGetModuleState()->resources = h; }
// Nothing in this system hosts ActiveX controls; the call is kept for the code that asks for it.
inline void AfxEnableControlContainer() {}

// ---- Run-time classes ----------------------------------------------------------------------------------------

struct AFX_API CRuntimeClass {
  LPCSTR m_lpszClassName;
  int m_nObjectSize;
  UINT m_wSchema;  // 0xFFFF: not serialisable
  CObject* (*m_pfnCreateObject)();
  const CRuntimeClass* (*m_pfnGetBaseClass)();

  // A new object of the class (null when the class is not dynamically creatable).
  CObject* CreateObject() const;
  BOOL IsDerivedFrom(const CRuntimeClass* base) const;
  // The serialisable class of that name, or null.
  static const CRuntimeClass* FromName(LPCSTR name);
};

// Makes a serialisable class known by name, for reading objects back from an archive, for as long as the module
// that defines it is loaded.
struct AFX_API AFX_CLASSINIT {
  explicit AFX_CLASSINIT(const CRuntimeClass* cls);
  ~AFX_CLASSINIT();
  AFX_CLASSINIT(const AFX_CLASSINIT&) = delete;
  AFX_CLASSINIT& operator=(const AFX_CLASSINIT&) = delete;

 private:
  const CRuntimeClass* m_class;
};

#define RUNTIME_CLASS(name) (const_cast<CRuntimeClass*>(&name::class##name))

#define DECLARE_DYNAMIC(name)        \
 public:                             \
  static const CRuntimeClass class##name; \
  CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(name) \
  DECLARE_DYNAMIC(name)         \
  static CObject* PASCAL CreateObject();

#define DECLARE_SERIAL(name) \
  DECLARE_DYNCREATE(name)    \
  friend CArchive& operator>>(CArchive& ar, name*& object);

#define AFX_IMPLEMENT_RUNTIMECLASS(name, base, schema, create)                                        \
  static const CRuntimeClass* afxBaseOf##name() { return RUNTIME_CLASS(base); }                         \
  const CRuntimeClass name::class##name = {#name, static_cast<int>(sizeof(name)), schema, create,        \
                                           &afxBaseOf##name};                                           \
  CRuntimeClass* name::GetRuntimeClass() const { return RUNTIME_CLASS(name); }

#define IMPLEMENT_DYNAMIC(name, base) AFX_IMPLEMENT_RUNTIMECLASS(name, base, 0xFFFF, nullptr)

#define IMPLEMENT_DYNCREATE(name, base)                         \
  CObject* PASCAL name::CreateObject() { return new name; }     \
  AFX_IMPLEMENT_RUNTIMECLASS(name, base, 0xFFFF, &name::CreateObject)

#define IMPLEMENT_SERIAL(name, base, schema)                                                   \
  CObject* PASCAL name::CreateObject() { return new name; }                                    \
  AFX_IMPLEMENT_RUNTIMECLASS(name, base, schema, &name::CreateObject)                          \
  static const AFX_CLASSINIT afxInit##name(RUNTIME_CLASS(name));                               \
  CArchive& operator>>(CArchive& ar, name*& object) {                                          \
    object = static_cast<name*>(ar.ReadObject(RUNTIME_CLASS(name)));                           \
    return ar;                                                                                 \
  }

// ---- Objects -------------------------------------------------------------------------------------------------

class AFX_API CObject {
 public:
  static const CRuntimeClass classCObject;
  virtual CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject();
  virtual void Serialize(CArchive& ar);

  BOOL IsKindOf(const CRuntimeClass* cls) const;
  BOOL IsSerializable() const;

 protected:
  CObject() = default;

 public:
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
};

// ---- Exceptions (thrown as pointers, as the platform does; the catcher calls Delete) -------------------------

class AFX_API CException : public CObject {
  DECLARE_DYNAMIC(CException)
 public:
  CException() = default;
  // The description of the error, cut to `maxChars` characters with its terminator; FALSE when there is none.
  virtual BOOL GetErrorMessage(LPSTR text, UINT maxChars, UINT* helpContext = nullptr) const;
  void Delete() { delete this; }
};

class AFX_API CMemoryException : public CException {
  DECLARE_DYNAMIC(CMemoryException)
 public:
  BOOL GetErrorMessage(LPSTR text, UINT maxChars, UINT* helpContext = nullptr) const override;
};
