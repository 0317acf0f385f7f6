// Shared by the Direct3D 9 renderer tests: windows made for a test, and the check that every device
// object the renderers made is given back.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "platform/d3d9/D3D9Api.h"
#include "tests/engine/render/RenderTestUtil.h"

namespace d3d9test {

class RendererTest : public testing::Test {
 protected:
  void SetUp() override { live = QelD3D9LiveObjectCount(); }
  void TearDown() override {
    for (HWND h : windows) DestroyWindow(h);
    EXPECT_EQ(QelD3D9LiveObjectCount(), live);
    QelD3D9SetDynamicTexturesSupported(true);
  }
  // A window painted (1, 2, 3), destroyed at the end of the test.
  HWND Window(uint32_t w, uint32_t h, bool bVisible) {
    HWND hWnd = rendertest::MakeWindow(w, h, bVisible);
    windows.push_back(hWnd);
    rendertest::PaintWindow(hWnd, 1, 2, 3);
    return hWnd;
  }
  std::vector<HWND> windows;
  long live = 0;
};

}  // namespace d3d9test
