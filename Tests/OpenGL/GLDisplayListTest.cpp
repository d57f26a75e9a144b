// LGLDisplayList on an offscreen context: a list compiled once and replayed,
// the refusals before allocation and outside the range, a range that is no
// longer lists, and deletion with the object.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "HeadlessContext.h"
#include "Renderer/OpenGL/GLDisplayList.h"

namespace {

using KrTest::HeadlessContext;
using KrTest::Rgba;
using ZQ::LGLDisplayList;

class GLDisplayListTest : public ::testing::Test {
 protected:
  HeadlessContext gl_{16, 16};
  void SetUp() override { ASSERT_TRUE(gl_.Ready()); }

  // A red quad over the left half of the surface.
  static void Geometry() {
    glColor4f(1, 0, 0, 1);
    glBegin(GL_QUADS);
    glVertex2f(0, 0);
    glVertex2f(8, 0);
    glVertex2f(8, 16);
    glVertex2f(0, 16);
    glEnd();
  }
};

TEST_F(GLDisplayListTest, AListCompiledOnceReplaysItsGeometry) {
  ZQ::RCPtr<LGLDisplayList> list = LGLDisplayList::Create(1);
  EXPECT_EQ(list->GetListBase(), -1);  // nothing allocated yet
  ASSERT_EQ(list->BeginCompile(0), ZQ::ZQ_S_OK);
  Geometry();
  glEndList();
  EXPECT_EQ(gl_.Pixel(2, 2), (Rgba{0, 0, 0, 0}));  // compiling draws nothing
  EXPECT_EQ(list->CallLists(0, 1), ZQ::ZQ_S_OK);
  EXPECT_EQ(gl_.Pixel(2, 2), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(gl_.Pixel(12, 2), (Rgba{0, 0, 0, 0}));
  HeadlessContext::Clear();
  EXPECT_EQ(list->CallLists(0, 1), ZQ::ZQ_S_OK);
  EXPECT_EQ(gl_.Pixel(2, 14), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(GLDisplayListTest, RefusalsBeforeAllocationAndOutsideTheRange) {
  ZQ::RCPtr<LGLDisplayList> list = LGLDisplayList::Create(2);
  EXPECT_EQ(list->CallLists(0, 1), ZQ::ZQ_E_FAIL);  // not allocated
  EXPECT_EQ(list->BeginCompile(2), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(list->BeginCompile(-1), ZQ::ZQ_E_INVALIDARG);
  ASSERT_EQ(list->BeginCompile(1), ZQ::ZQ_S_OK);
  Geometry();
  glEndList();
  for (auto [start, count] : std::vector<std::pair<int, int>>{{1, 2}, {2, 1}, {-1, 1}, {0, -1}, {0, 3}})
    EXPECT_EQ(list->CallLists(start, count), ZQ::ZQ_E_INVALIDARG) << start << "," << count;
  EXPECT_EQ(gl_.Pixel(2, 2), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(list->CallLists(0, 2), ZQ::ZQ_S_OK);  // list 0 is empty, list 1 draws
  EXPECT_EQ(gl_.Pixel(2, 2), (Rgba{255, 0, 0, 255}));
}

TEST_F(GLDisplayListTest, ListsDeletedElsewhereAreRefusedAndTheObjectDeletesItsOwn) {
  ZQ::RCPtr<LGLDisplayList> list = LGLDisplayList::Create(1);
  ASSERT_EQ(list->BeginCompile(0), ZQ::ZQ_S_OK);
  Geometry();
  glEndList();
  const auto base = static_cast<GLuint>(list->GetListBase());
  glDeleteLists(base, 1);
  EXPECT_EQ(list->CallLists(0, 1), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(list->BeginCompile(0), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(gl_.Pixel(2, 2), (Rgba{0, 0, 0, 0}));

  ZQ::RCPtr<LGLDisplayList> owned = LGLDisplayList::Create(1);
  ASSERT_EQ(owned->BeginCompile(0), ZQ::ZQ_S_OK);
  glEndList();
  const auto name = static_cast<GLuint>(owned->GetListBase());
  EXPECT_TRUE(glIsList(name));
  owned = nullptr;
  EXPECT_FALSE(glIsList(name));
}

}  // namespace
