// The transfer of camera pictures to a data source: queued pictures read through the real camera library on the
// emulated camera, decoded, enlarged by 1.25, published and pulled as memory rows or as a bitmap, one batch at a
// time; the digital zoom; Abort and Cancel in the middle; and the faults that end a batch.
#include "acquire_fixture.h"

#include "acquisition_interface.h"
#include "progress_dialogs.h"
#include "resources.h"

#include <usbsim/machine.h>

namespace acquire_test {
namespace {

// The picture the data source receives through memory transfers: rows from the top, R, G, B, padding dropped.
RgbPicture PullRows(uint32_t rowsPerCall, int32_t* lastResult) {
  MImageInfo info = {};
  MGetImageInfo(&info);
  RgbPicture picture{info.width, info.length, {}};
  std::vector<uint8_t> buffer(size_t(info.bytesPerRow) * rowsPerCall);
  int32_t result = 0;
  int32_t expectedOffset = 0;
  do {
    MBufferChunk chunk = {0, 0, buffer.data()};
    result = MGetBufferImage(&chunk, static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(chunk.yOffset, expectedOffset);
    expectedOffset += chunk.rows;
    for (int32_t r = 0; r < chunk.rows; ++r) {
      const uint8_t* row = buffer.data() + size_t(r) * info.bytesPerRow;
      picture.pixels.insert(picture.pixels.end(), row, row + size_t(info.width) * 3);
    }
  } while (result == MRESULT_SUCCESS);
  *lastResult = result;
  return picture;
}

class Transfer : public AcquireCamera {};

TEST_F(Transfer, ThreePicturesArriveAsTheCamerasJpegDecodedAndEnlargedByAQuarterAnnouncedOnce) {
  MSetParameter(MPARAM_NOTIFY, reinterpret_cast<intptr_t>(&AcquireCamera::Notify));
  ASSERT_GE(pictureIndices.size(), 3u);
  ASSERT_EQ(StartBatch({0, 1, 2}), 1);
  for (size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE("picture " + std::to_string(p));
    if (p > 0) {
      ASSERT_EQ(MIsScanning(), 1) << "the next picture of the batch is published";
    }
    MImageInfo info = {};
    ASSERT_EQ(MGetImageInfo(&info), 0);
    const int width = pictureSizes[p].first * 5 / 4, height = pictureSizes[p].second * 5 / 4;
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.length, height);
    EXPECT_EQ(info.bitsPerPixel, 24);
    EXPECT_EQ(info.bytesPerRow, ((24 * width + 31) & ~31) / 8);
    EXPECT_EQ(info.pixelType, 2);
    EXPECT_EQ(info.compression, 0);
    ASSERT_NE(info.rows, nullptr);
    int32_t last = 0;
    const RgbPicture got = PullRows(7, &last);
    EXPECT_EQ(last, MRESULT_XFERDONE);
    const Difference d = Compare(got, DecodedAndResized(pictureJpegs[p], width, height));
    EXPECT_LE(d.largest, 40) << "mean " << d.mean;
    EXPECT_LT(d.mean, 2.0);
  }
  EXPECT_EQ(MIsScanning(), 0) << "the batch is over after its third picture";
  EXPECT_EQ(Notifications(), std::vector<uint16_t>{MNOTIFY_XFERREADY}) << "one announcement for the batch";
  EXPECT_TRUE(gTransferQueue.empty());
}

TEST_F(Transfer, TheNativeBitmapHoldsTheBottomUpRowsAndTheZoomDoublesThePicture) {
  // The 640 x 480 picture becomes 800 x 600, and 1600 x 1200 with the zoom.
  ASSERT_EQ(StartBatch({0}), 1);
  MImageInfo plain = {};
  MGetImageInfo(&plain);
  ASSERT_EQ(plain.width, 800);
  ASSERT_EQ(plain.length, 600);
  std::vector<uint8_t> plainRows(plain.rows, plain.rows + size_t(plain.bytesPerRow) * plain.length);
  void* dib = nullptr;
  ASSERT_EQ(MGetDIBHandle(&dib), MRESULT_XFERDONE);
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(GlobalSize(dib), 40u + 2400u * 600u);
  const auto* block = static_cast<const uint8_t*>(GlobalLock(dib));
  BITMAPINFOHEADER header;
  std::memcpy(&header, block, sizeof header);
  EXPECT_EQ(header.biSize, 40u);
  EXPECT_EQ(header.biWidth, 800);
  EXPECT_EQ(header.biHeight, 600);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biSizeImage, 2400u * 600u);
  EXPECT_EQ(0, std::memcmp(block + 40, plainRows.data(), plainRows.size()));
  GlobalUnlock(dib);
  GlobalFree(dib);

  gDigitalZoom = true;
  ASSERT_EQ(StartBatch({0}), 1);
  MImageInfo zoomed = {};
  MGetImageInfo(&zoomed);
  EXPECT_EQ(zoomed.width, 1600);
  EXPECT_EQ(zoomed.length, 1200);
  EXPECT_EQ(zoomed.bytesPerRow, 4800);
  // Every second row and pixel of the zoomed picture lies close to the plain picture.
  int largest = 0;
  for (int y = 0; y < plain.length; ++y) {
    for (int x = 0; x < plain.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int a = plainRows[size_t(y) * plain.bytesPerRow + 3 * x + c];
        const int b = zoomed.rows[size_t(2 * y + 1) * zoomed.bytesPerRow + 3 * (2 * x + 1) + c];
        largest = std::max(largest, std::abs(a - b));
      }
    }
  }
  EXPECT_LE(largest, 24);
  void* zoomDib = nullptr;
  ASSERT_EQ(MGetDIBHandle(&zoomDib), MRESULT_XFERDONE);
  EXPECT_EQ(GlobalSize(zoomDib), 40u + 4800u * 1200u);
  GlobalFree(zoomDib);
}

TEST_F(Transfer, AbortDuringTheSecondPicturePublishesItAndEndsTheBatch) {
  ASSERT_EQ(StartBatch({0, 1, 2, 3, 4}), 1);
  int32_t last = 0;
  PullRows(600, &last);
  // Abort is pressed while the second picture is read, once the upload dialog over it has been dragged aside.
  gui::test::WhenIdle([] {
    CStatusPanel* panel = StatusPanel();
    ASSERT_NE(panel, nullptr);
    HWND upload = TopLevelWindow("Progress");
    ASSERT_NE(upload, nullptr);
    SetWindowPos(upload, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    gui::test::ClickWindow(GetDlgItem(panel->GetSafeHwnd(), IDC_ABORT));
  });
  ASSERT_EQ(MIsScanning(), 1) << "the picture in hand is still published";
  EXPECT_TRUE(gTransferQueue.empty());
  EXPECT_EQ(StatusPanel(), nullptr) << "the panel is gone with the batch";
  PullRows(600, &last);
  EXPECT_EQ(MIsScanning(), 0);
}

TEST_F(Transfer, CancelOrEscapeInTheUploadDialogEndsTheBatchWithNothingPublished) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    gui::test::WhenIdle([escape] {
      HWND dialog = TopLevelWindow("Progress");
      ASSERT_NE(dialog, nullptr);
      if (escape) {
        // The key waits in the queue for the read loop, which hands it to the dialog manager.
        SetActiveWindow(dialog);
        gui::test::KeyDown(VK_ESCAPE);
        gui::test::KeyUp(VK_ESCAPE);
      } else {
        gui::test::ClickWindow(GetDlgItem(dialog, IDC_UPLOAD_CANCEL));
      }
    });
    EXPECT_EQ(StartBatch({0, 1}), 0);
    EXPECT_TRUE(gTransferQueue.empty());
    EXPECT_EQ(StatusPanel(), nullptr);
    EXPECT_EQ(TopLevelWindow("Progress"), nullptr) << "the upload dialog is destroyed";
    EXPECT_EQ(MIsScanning(), 0);
    // The camera library's block transfer was cancelled: the next read works.
    ASSERT_EQ(StartBatch({1}), 1);
    int32_t last = 0;
    PullRows(1000, &last);
  }
}

TEST_F(Transfer, APictureTheSourceNeverTookIsLetGoAndABufferThatCannotBeHadEndsTheBatch) {
  const unsigned before = win32::global_memory::LiveBlocks();
  ASSERT_EQ(StartBatch({0}), 1);
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before + 2) << "the transfer buffer and its twin";
  ASSERT_EQ(StartBatch({1}), 1) << "the first picture was never taken";
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before + 2) << "its blocks went before the next picture's came";
  FreeTransferBuffers();

  win32::global_memory::FailAllocations(-1);
  EXPECT_EQ(StartBatch({0, 1}), 0);
  win32::global_memory::FailAllocations(0);
  EXPECT_TRUE(gTransferQueue.empty()) << "the batch is over";
  EXPECT_EQ(StatusPanel(), nullptr);
  EXPECT_EQ(MIsScanning(), 0);
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before);
}

TEST_F(Transfer, AnEmptyQueueShowsTheSelectMessage) {
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) { return IDOK; });
  EXPECT_EQ(StartBatch({}), 0);
  const auto boxes = gui::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Please click left mouse button and select a picture.");
}

TEST_F(Transfer, WithoutTheScalerEveryPictureFailsAndTheBatchEnds) {
  FreeScalerLibrary(scaler_);
  scaler_ = nullptr;
  EXPECT_EQ(StartBatch({0, 1}), 0);
  EXPECT_TRUE(gTransferQueue.empty());
  EXPECT_EQ(StatusPanel(), nullptr);
}

TEST_F(Transfer, WithoutTheCameraLibraryNothingIsReadAndTheBatchEnds) {
  FreeCameraLibrary(camera_);
  camera_ = nullptr;
  EXPECT_EQ(GetObjectSize(gObjectIdList[pictureIndices[0]]), 0u);
  EXPECT_EQ(GetObjectKind(gObjectIdList[pictureIndices[0]]), kKindOther);
  EXPECT_EQ(StartBatch({0}), 0);
  EXPECT_TRUE(gTransferQueue.empty());
  // The handle went with the library that was freed (it closes what its callers left open).
  gCameraHandle = nullptr;
}

TEST_F(Transfer, ACameraRemovedDuringTheReadEndsTheBatch) {
  gui::test::WhenIdle([] { usbsim::machine::bus()->unplug(1); });
  EXPECT_EQ(StartBatch({0, 1}), 0);
  EXPECT_TRUE(gTransferQueue.empty());
  EXPECT_EQ(TopLevelWindow("Progress"), nullptr);
  EXPECT_EQ(MIsScanning(), 0);
}

// A grey picture and a picture of 20,000 bytes, read in three blocks.
qdcemu::Content GreyAndThreeBlocks() {
  qdcemu::Content content;
  qdcemu::ObjectData grey = qdcemu::make::picture(160, 120, false, 7);
  grey.image = GreyJpeg(160, 120);
  grey.name = "grey";
  content.objects.push_back(grey);
  qdcemu::ObjectData blocks = qdcemu::make::picture(320, 240, false, 8);
  blocks.image = GreyJpeg(320, 240, 20000);
  blocks.name = "three blocks";
  content.objects.push_back(blocks);
  // 282 x 100 becomes 352 x 125: the zoom makes it 640 x 480, more rows than the doubled picture has.
  content.objects.push_back(qdcemu::make::picture(282, 100, false, 9));
  return content;
}

class TransferOddPictures : public AcquireCamera {
 protected:
  TransferOddPictures() : AcquireCamera(GreyAndThreeBlocks()) {}
};

TEST_F(TransferOddPictures, AZoomedPicture352WideIsPublishedAs640By480EvenWhenItIsShort) {
  ASSERT_EQ(pictureIndices.size(), 3u);
  gDigitalZoom = true;
  ASSERT_EQ(StartBatch({2}), 1);
  MImageInfo info = {};
  MGetImageInfo(&info);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.length, 480);
  EXPECT_EQ(info.bytesPerRow, 1920);
  int32_t last = 0;
  const RgbPicture zoomed = PullRows(480, &last);
  EXPECT_EQ(last, MRESULT_XFERDONE);
  // The camera's picture enlarged to the same size by the tools, for a loose comparison.
  const Difference d = Compare(zoomed, DecodedAndResized(pictureJpegs[2], 640, 480));
  EXPECT_LT(d.mean, 8.0) << "largest " << d.largest;
}

TEST_F(TransferOddPictures, AGreyJpegArrivesAsEqualChannelsAndTwentyThousandBytesTakeThreeBlocks) {
  ASSERT_EQ(pictureIndices.size(), 3u);
  ASSERT_EQ(GetObjectKind(gObjectIdList[pictureIndices[0]]), kKindPicture);
  ASSERT_EQ(pictureJpegs[1].size(), 20000u);
  EXPECT_EQ(GetObjectSize(gObjectIdList[pictureIndices[1]]), 20000u);

  ASSERT_EQ(StartBatch({0, 1}), 1);
  int32_t last = 0;
  const RgbPicture grey = PullRows(1000, &last);
  ASSERT_EQ(grey.width, 200);
  ASSERT_EQ(grey.height, 150);
  for (size_t i = 0; i < grey.pixels.size(); i += 3) {
    ASSERT_EQ(grey.pixels[i], grey.pixels[i + 1]);
    ASSERT_EQ(grey.pixels[i], grey.pixels[i + 2]);
  }
  EXPECT_LE(Compare(grey, DecodedAndResized(pictureJpegs[0], 200, 150)).largest, 40);

  // The upload dialog of the 20,000-byte picture: range 2, two steps.
  std::vector<int> positions;
  gui::test::WhenIdle([&positions] {
    HWND dialog = TopLevelWindow("Progress");
    if (dialog == nullptr) return;
    HWND bar = GetDlgItem(dialog, IDC_UPLOAD_PROGRESS);
    positions.push_back(static_cast<int>(SendMessageA(bar, PBM_GETRANGE, FALSE, 0)));
    positions.push_back(static_cast<int>(SendMessageA(bar, PBM_GETPOS, 0, 0)));
  });
  ASSERT_EQ(MIsScanning(), 1);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0], 2) << "the range is the number of whole blocks";
  EXPECT_EQ(positions[1], 1) << "after the second block";
  const RgbPicture blocks = PullRows(1000, &last);
  EXPECT_EQ(blocks.width, 400);
  EXPECT_EQ(blocks.height, 300);
  EXPECT_EQ(MIsScanning(), 0);
}

}  // namespace
}  // namespace acquire_test
