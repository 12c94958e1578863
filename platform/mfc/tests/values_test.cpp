// The library's values and services: text, lists, drawing through the wrappers (looked at through pixels), files
// of the simulated machine with their errors, archives, and the application's message box.
#include "fixture.h"

#include <win32/paths.h>

#include <fstream>

namespace mfc_tests {
namespace {

// Checks the library's value and service classes by calling them directly and comparing results,
// stored bytes or pixels. Each test builds its own objects, so none relies on another having run
// first. Where data must survive, as with files and archives, an inner scope closes the writer
// before the next reader opens. The drawing test likewise ends its device contexts before it looks
// at the window's pixels. Failures are tried as well as successes: a missing string, a missing
// file and an archive cut short.
class ValuesTest : public MfcTest {};

TEST_F(ValuesTest, TextOperationsAnswerAsThePlatformDoes) {
  CString s;
  s.Format("%d-%02d", 0, 81);
  // Results are held by value, so the temporaries that made them may go. In the second case the
  // dot is at index 7, so Mid(8) leaves "avi"; Left(10) of three characters is cut to what is
  // there.
  struct Case {
    CString got;
    const char* expected;
  } cases[] = {
      {s, "0-81"},
      {CString("lmmovie.avi").Mid(CString("lmmovie.avi").ReverseFind('.') + 1), "avi"},
      {CString("abc").Left(10), "abc"},
      {CString("abcdef").Right(2), "ef"},
      {CString("abcdef").Mid(2, 2), "cd"},
      {CString("avi") + " (*." + CString("avi") + ")|*.avi||", "avi (*.avi)|*.avi||"},
      {CString("MiXed").MakeUpper(), "MIXED"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.expected);
  EXPECT_EQ(CString("Zelto").CompareNoCase("zELTO"), 0);
  EXPECT_EQ(CString("abc").Find('z'), -1);
  CString buffer;
  // GetBuffer gives writable room for 31 characters and a terminator. The string learns its new
  // length only in ReleaseBuffer, which looks for the terminator: four characters here.
  std::strcpy(buffer.GetBuffer(31), "USB3");
  buffer.ReleaseBuffer();
  EXPECT_EQ(buffer.GetLength(), 4);
  EXPECT_TRUE(buffer.LoadString(200));
  EXPECT_STREQ(buffer, "Video Source");
  // A failed load must also clear the string, or "Video Source" from the load before would pass
  // for the answer.
  EXPECT_FALSE(buffer.LoadString(999));
  EXPECT_TRUE(buffer.IsEmpty());
}

TEST_F(ValuesTest, AnObjectListKeepsOrderThroughItsPositions) {
  // The 10 is the size of the blocks the list allocates its nodes in, not a count of elements: the
  // list starts empty.
  CObList list(10);
  CObject* items[4] = {new CObList, new CObList, new CObList, new CObList};
  for (CObject* o : items) list.AddTail(o);
  // The list is now 0, 2, 3; inserting after the head gives 0, 1, 2, 3 again.
  list.RemoveAt(list.Find(items[1]));
  list.InsertAfter(list.GetHeadPosition(), items[1]);  // back in its place
  std::vector<CObject*> walked;
  for (POSITION p = list.GetHeadPosition(); p != nullptr;) walked.push_back(list.GetNext(p));
  EXPECT_EQ(walked, (std::vector<CObject*>{items[0], items[1], items[2], items[3]}));
  EXPECT_EQ(list.GetCount(), 4);
  // GetPrev returns the element at the position and then moves the position back, so GetAt
  // afterwards sees items[2].
  POSITION last = list.GetTailPosition();
  EXPECT_EQ(list.GetPrev(last), items[3]);
  EXPECT_EQ(list.GetAt(last), items[2]);
  EXPECT_EQ(list.RemoveHead(), items[0]);
  EXPECT_EQ(list.GetHead(), items[1]);
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  // The list holds pointers without owning them. Neither RemoveHead nor RemoveAll deletes an
  // object, so all four are freed here, once each.
  for (CObject* o : items) delete o;
}

TEST_F(ValuesTest, DrawingThroughTheWrappersClipsToARegionAndFreesItsObjects) {
  CWnd window;
  // The white class brush gives the background that the clipped pixel is compared with at the end.
  ASSERT_TRUE(window.CreateEx(0, AfxRegisterWndClass(0, nullptr, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))),
                              "drawing", WS_POPUP | WS_VISIBLE, 100, 100, 120, 80, nullptr, nullptr));
  window.UpdateWindow();  // its own paint first: the drawing below stays
  {
    CClientDC dc(&window);
    CDC memory;
    ASSERT_TRUE(memory.CreateCompatibleDC(&dc));
    CBitmap face;
    ASSERT_TRUE(face.CreateCompatibleBitmap(&dc, 60, 40));
    // The bitmap must be selected before the fill, as a new memory context has only a one-pixel
    // bitmap. The old one is kept to be put back.
    CBitmap* old = memory.SelectObject(&face);
    ASSERT_NE(old, nullptr) << "the context's own bitmap, as a temporary wrapper";
    memory.FillSolidRect(0, 0, 60, 40, RGB(0, 128, 255));
    CRgn triangle;
    // The sides close in by 0.75 pixel a row: row 5 is inside from 3.75 to 56.25, so x = 30 is in;
    // row 38 only from 28.5 to 31.5, so x = 58 is out.
    POINT corners[3] = {{0, 0}, {60, 0}, {30, 40}};
    ASSERT_TRUE(triangle.CreatePolygonRgn(corners, 3, WINDING));
    EXPECT_TRUE(triangle.PtInRegion(30, 5));
    EXPECT_FALSE(triangle.PtInRegion(58, 38));
    dc.SelectClipRgn(&triangle);
    // The copy covers the whole 60 x 40 rectangle, (58, 38) included, so only the region can keep
    // that pixel white.
    dc.BitBlt(0, 0, 60, 40, &memory, 0, 0, SRCCOPY);
    // Without lifting the clip, the ellipse and the text, both outside the triangle, would not
    // appear.
    dc.SelectClipRgn(nullptr);
    CPen pen(PS_SOLID, 1, RGB(255, 0, 0));
    CBrush brush(RGB(255, 255, 0));
    CPen* oldPen = dc.SelectObject(&pen);
    CBrush* oldBrush = dc.SelectObject(&brush);
    dc.Ellipse(70, 10, 110, 50);
    // Pen and brush are destroyed before the context, being declared after it, so they must be
    // deselected first.
    dc.SelectObject(oldPen);
    dc.SelectObject(oldBrush);
    CFont font;
    ASSERT_TRUE(font.CreateFont(15, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, PROOF_QUALITY, VARIABLE_PITCH | FF_SWISS, "Arial"));
    CFont* oldFont = dc.SelectObject(&font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    EXPECT_GT(dc.GetTextExtent("Skin").cx, 0);
    dc.TextOut(10, 55, "Skin");
    dc.SelectObject(oldFont);
    // The same holds for the bitmap: it goes before the memory context and must not still be
    // selected in it.
    memory.SelectObject(old);
  }
  EXPECT_EQ(gui::test::Pixel(window.m_hWnd, 30, 5), RGB(0, 128, 255)) << "inside the triangle";
  EXPECT_EQ(gui::test::Pixel(window.m_hWnd, 58, 38), RGB(255, 255, 255)) << "outside it: clipped";
  // The centre of the ellipse, (70 + 110) / 2 by (10 + 50) / 2, shows the brush; the red pen
  // touches only the rim.
  EXPECT_EQ(gui::test::Pixel(window.m_hWnd, 90, 30), RGB(255, 255, 0));
  Save(window.m_hWnd, "drawn");
  window.DestroyWindow();
}

TEST_F(ValuesTest, FilesOfTheMachineAreReadWrittenAndTheirErrorsDescribed) {
  const char* name = "C:\\clip.avi";
  {
    CFile file;
    ASSERT_TRUE(file.Open(name, CFile::modeCreate | CFile::modeWrite));
    std::string data(1000, 'x');
    file.Write(data.data(), static_cast<UINT>(data.size()));
    EXPECT_EQ(file.GetLength(), 1000u);
    file.Close();
  }
  std::string linux;
  ASSERT_TRUE(win32::paths::ToLinux(name, linux));
  // Opened at its end, the stream's position is the file's size.
  std::ifstream in(linux, std::ios::binary | std::ios::ate);
  EXPECT_EQ(in.tellg(), 1000) << "the file is where the machine keeps drive C:";
  {
    CFile file(name, CFile::modeRead | CFile::shareDenyWrite);
    char head[14];
    EXPECT_EQ(file.Read(head, sizeof head), 14u);
    // Seek answers the new position from the start: 1000 - 10 = 990. Ten bytes are then left for
    // the 64 asked for.
    EXPECT_EQ(file.Seek(-10, CFile::end), 990);
    char rest[64];
    EXPECT_EQ(file.Read(rest, sizeof rest), 10u) << "a read at the end answers what is left";
    EXPECT_STREQ(file.GetFileName(), "clip.avi");
  }
  CFileException error;
  CFile missing;
  // Open reports failure through its result and the exception object passed in; the constructor
  // further down has no result and throws instead.
  EXPECT_FALSE(missing.Open("C:\\nowhere\\none.avi", CFile::modeRead, &error));
  EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
  char text[1024];
  ASSERT_TRUE(error.GetErrorMessage(text, sizeof text));
  EXPECT_NE(std::string(text).find("C:\\nowhere\\none.avi"), std::string::npos) << text;
  bool thrown = false;
  try {
    CFile opened("C:\\nowhere\\none.avi", CFile::modeRead);
  } catch (CFileException* e) {
    thrown = e->m_cause == CFileException::fileNotFound;
    // Library exceptions are thrown as pointers, and whoever catches one without rethrowing it
    // must release it with Delete.
    e->Delete();
  }
  EXPECT_TRUE(thrown);
}

// A serialisable object as the DIB class is: its Serialize writes and reads its own fields.
class Stored : public CObject {
  // Also declares the operator>> for a Stored pointer that the test reads with.
  DECLARE_SERIAL(Stored)
 public:
  DWORD value = 0;
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) ar << value;
    else ar >> value;
  }
};
IMPLEMENT_SERIAL(Stored, CObject, 0)

TEST_F(ValuesTest, AnArchiveReadsBackTheObjectItStoredAndRefusesAShortOne) {
  {
    CFile file("C:\\stored.bin", CFile::modeCreate | CFile::modeWrite);
    // Declared after the file, the archive is destroyed first and flushes its buffer while the
    // file is still open.
    CArchive ar(&file, CArchive::store);
    Stored s;
    s.value = 0x12345678;
    ar.WriteObject(&s);
  }
  {
    CFile file("C:\\stored.bin", CFile::modeRead);
    CArchive ar(&file, CArchive::load);
    Stored* s = nullptr;
    // Reading creates the object from the class recorded in the archive; the reader owns it and
    // deletes it.
    ar >> s;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->value, 0x12345678u);
    delete s;
  }
  {
    CFile file("C:\\stored.bin", CFile::modeReadWrite);
    file.SeekToBegin();
    // Six bytes end before the object is complete, so reading it must run out of data.
    char cut[6];
    file.Read(cut, sizeof cut);
    file.Close();
    CFile shortFile("C:\\short.bin", CFile::modeCreate | CFile::modeWrite);
    shortFile.Write(cut, sizeof cut);
  }
  CFile file("C:\\short.bin", CFile::modeRead);
  CArchive ar(&file, CArchive::load);
  Stored* s = nullptr;
  bool refused = false;
  try {
    ar >> s;
  } catch (CArchiveException* e) {
    refused = true;
    e->Delete();
  }
  EXPECT_TRUE(refused);
  // The pointer stays null: no half-read object is handed out.
  EXPECT_EQ(s, nullptr);
}

TEST_F(ValuesTest, TheApplicationsMessageBoxCarriesItsName) {
  EXPECT_EQ(AfxMessageBox("File Open Error"), IDOK);
  auto boxes = gui::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "File Open Error");
  // The call passes only a text, so the caption comes from the application object. The flags show
  // that no icon is added.
  EXPECT_EQ(boxes[0].caption, "Mfc Tests");
  EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK));
}

}  // namespace
}  // namespace mfc_tests
