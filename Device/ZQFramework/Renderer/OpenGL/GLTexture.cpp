/*
 * Turns pixels in memory into one OpenGL texture and draws parts of it as quads. LoadFromBitmap
 * wraps the locked pixels in a borrowed SImage and hands it to Load, which binds the name, sets
 * filtering and wrapping, lets FitTextureSize settle the size, allocates storage and uploads,
 * scaling or converting the image first when needed. Load also records the image and texture sizes
 * from which DrawQuads derives its coordinates, so drawing before a load draws nothing.
 */
#include "Renderer/OpenGL/GLTexture.h"

#include "Renderer/OpenGL/GLDeferredDeletion.h"
#include "Renderer/OpenGL/GLErrors.h"

#include <GL/glu.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ZQ {

namespace {

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
int32_t RoundUp4(int32_t n) { return (n + 3) & ~3; }

// Row length and alignment of an image's rows for the unpack state.
void SetUnpack(const LGLTexture::SImage& image) {
  // An empty image has 0 bytes per pixel; the minimum of 1 keeps the division and remainder below
  // defined.
  const int32_t bpp = std::max(image.bytesPerPixel, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.stride / bpp);
  // The smallest power of two above the stride's remainder by the pixel
  // size: 1 when rows hold whole pixels.
  const int32_t remainder = image.stride % bpp;
  // Three-byte pixels, 5 to a row, padded to a stride of 16: the row length is 5, the remainder 1
  // and the alignment 2, so OpenGL rounds the 15 bytes up to 16 and finds the next row.
  int32_t alignment = 1;
  while (alignment <= remainder) alignment *= 2;
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

}  // namespace

// The field defaults stand before the assignment runs, so its Release finds no buffer to free.
LGLTexture::SImage::SImage(SImage&& other) noexcept { *this = std::move(other); }

LGLTexture::SImage& LGLTexture::SImage::operator=(SImage&& other) noexcept {
  if (this != &other) {
    Release();
    format = std::exchange(other.format, 0);
    type = std::exchange(other.type, 0);
    ownsData = std::exchange(other.ownsData, false);
    data = std::exchange(other.data, nullptr);
    width = std::exchange(other.width, 0);
    height = std::exchange(other.height, 0);
    stride = std::exchange(other.stride, 0);
    bytesPerPixel = std::exchange(other.bytesPerPixel, 0);
  }
  return *this;
}

// Borrowed pixels must outlive every use of the image, and must not lie in the buffer this image
// owns, which is freed first. The const is cast away only to fit the field: Scale and
// ConvertToAlpha write to new buffers.
void LGLTexture::SImage::Set(const void* pixels, int32_t rowStride, int32_t pixelBytes, int32_t pixelsWide,
                             int32_t rows, GLenum pixelFormat, GLenum componentType) {
  Release();
  data = static_cast<unsigned char*>(const_cast<void*>(pixels));
  stride = rowStride;
  bytesPerPixel = pixelBytes;
  width = pixelsWide;
  height = rows;
  format = pixelFormat;
  type = componentType;
}

void LGLTexture::SImage::Release() {
  if (ownsData) delete[] data;
  format = type = 0;
  ownsData = false;
  data = nullptr;
  width = height = stride = bytesPerPixel = 0;
}

void LGLTexture::SImage::ConvertToAlpha(int32_t newWidth, int32_t newHeight, const SImage& source) {
  newWidth = std::max(newWidth, 0);
  newHeight = std::max(newHeight, 0);
  const int32_t newStride = RoundUp4(newWidth);
  auto* alpha = new unsigned char[static_cast<size_t>(newStride) * static_cast<size_t>(newHeight)]();
  // A pixel is read as 32 bits; a narrower source pixel reads only its own bytes.
  const int32_t readBytes = std::clamp(source.bytesPerPixel, 0, 4);
  if (source.data && readBytes > 0) {
    const int32_t rows = std::min(newHeight, source.height), columns = std::min(newWidth, source.width);
    for (int32_t y = 0; y < rows; ++y) {
      const unsigned char* row = source.data + static_cast<ptrdiff_t>(y) * source.stride;
      for (int32_t x = 0; x < columns; ++x) {
        uint32_t value = 0;
        std::memcpy(&value, row + static_cast<ptrdiff_t>(x) * source.bytesPerPixel, static_cast<size_t>(readBytes));
        if (value == 0) continue;
        // In little-endian memory a BGRA pixel reads as 0xAARRGGBB, hence the shifts. Opaque
        // black, 0xFF000000, is not 0 and gives 255; pure red has luminance 76.5, cut to 76, and
        // gives 179.
        const double r = (value >> 16) & 0xFF, g = (value >> 8) & 0xFF, b = value & 0xFF;
        double luminance = g * 0.59 + r * 0.3;
        luminance += b * 0.11;
        alpha[static_cast<size_t>(y) * newStride + x] = static_cast<unsigned char>(255 - static_cast<int>(luminance));
      }
    }
  }
  Release();  // the source too when it is this image
  format = GL_ALPHA;
  type = GL_UNSIGNED_BYTE;
  ownsData = true;
  data = alpha;
  width = newWidth;
  height = newHeight;
  stride = newStride;
  bytesPerPixel = 1;
}

void LGLTexture::SImage::Scale(int32_t newWidth, int32_t newHeight) {
  // Moving the pixels out first lets the fields be refilled while the old ones are still read; an
  // owned old buffer is freed when this local goes.
  SImage old = std::move(*this);
  newWidth = std::max(newWidth, 0);
  newHeight = std::max(newHeight, 0);
  format = old.format;
  type = old.type;
  bytesPerPixel = old.bytesPerPixel;
  width = newWidth;
  height = newHeight;
  stride = RoundUp4(newWidth * old.bytesPerPixel);
  ownsData = true;
  data = new unsigned char[static_cast<size_t>(stride) * static_cast<size_t>(newHeight)]();
  if (old.data && old.width > 0 && old.height > 0 && newWidth > 0 && newHeight > 0) {
    SetUnpack(old);
    // GLU writes rows by the pack alignment, which has to agree with the 4-byte rounding of the
    // stride above.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    gluScaleImage(old.format, old.width, old.height, old.type, old.data, newWidth, newHeight, type, data);
  }
  DrainGLErrors();
}

// Without mipmaps this only replaces texels, so storage at least as large as the image must
// already exist, as Load arranges.
void LGLTexture::SImage::Upload(GLenum target, GLint internalFormat, bool mipmaps) const {
  if (data && width > 0 && height > 0) {
    SetUnpack(*this);
    if (mipmaps)
      gluBuild2DMipmaps(target, internalFormat, width, height, format, type, data);
    else
      glTexSubImage2D(target, 0, 0, 0, width, height, format, type, data);
  }
  DrainGLErrors();
}

LGLTexture::~LGLTexture() {
  // Deleted in the context that made the name, now or when it is current
  // again.
  if (name != -1) GLDeferredDeletion::DeleteTexture(owner, static_cast<GLuint>(name));
  name = -1;
  textureWidth = textureHeight = imageWidth = imageHeight = scaledWidth = scaledHeight = 0;
  bitmap = nullptr;
}

// 100 gives 128, 64 stays 64 and 20000 stops at 16384. For 0 the loop leaves p at 1, and 0 < 1 - 0
// selects p / 2, which is 0.
int32_t LGLTexture::GetTextureSize(int32_t size) {
  int32_t p = 1;
  while (p < size && p < 16384) p *= 2;
  return size < p - p / 2 ? p / 2 : p;
}

void LGLTexture::Bind() {
  // The name is looked up in the current context, so the initial -1 or a name unknown there leads
  // to a new one. The owner is recorded with it because the destructor needs the context to delete
  // the name in.
  if (!glIsTexture(static_cast<GLuint>(name))) {
    GLuint n = 0;
    glGenTextures(1, &n);
    name = static_cast<GLint>(n);
    owner = wglGetCurrentContext();
  }
  glBindTexture(target, static_cast<GLuint>(name));
}

void LGLTexture::Load(SImage& image, GLint internalFormat, int flags, float scale) {
  Bind();
  const bool alphaOnly = internalFormat == GL_ALPHA8 || internalFormat == GL_ALPHA4;
  const GLenum format = alphaOnly ? GLenum{GL_ALPHA} : image.format;
  const GLenum type = alphaOnly ? GLenum{GL_UNSIGNED_BYTE} : image.type;
  // Written as a negation so that NaN falls back to 1 as well as 0 and negative values. The scale
  // affects only the scaled sizes, not the pixels.
  if (!(scale > 0)) scale = 1.0f;
  imageWidth = static_cast<float>(image.width);
  imageHeight = static_cast<float>(image.height);
  scaledWidth = imageWidth / scale;
  scaledHeight = imageHeight / scale;
  textureWidth = static_cast<float>(GetTextureSize(image.width));
  textureHeight = static_cast<float>(GetTextureSize(image.height));

  const bool nearest = flags & kNearest, mipmaps = flags & kMipmaps;
  const GLint minFilter = nearest ? (mipmaps ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST)
                                  : (mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minFilter);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
  const GLint wrap = (flags & kRepeatAndFill) ? GL_REPEAT : GL_CLAMP;
  glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
  DrainGLErrors();

  // May shrink textureWidth and textureHeight, so the sizes are read only after it.
  const int32_t factor = FitTextureSize(internalFormat, format, type);
  const auto tw = static_cast<int32_t>(textureWidth), th = static_cast<int32_t>(textureHeight);
  // Allocates the storage with undefined contents; texels the upload does not cover stay
  // undefined.
  glTexImage2D(target, 0, internalFormat, tw, th, 0, format, type, nullptr);
  DrainGLErrors();

  // An image wider or higher than the largest texture (16384) is scaled
  // down too: it would not fit the texture otherwise.
  const bool larger = image.width > tw || image.height > th;
  // Otherwise the image keeps its pixels and covers just a corner, such as 100 by 50 in a 128 by
  // 64 texture. Repeat wrapping repeats the whole texture, so there the image must fill it.
  if ((factor > 1 || (flags & kRepeatAndFill) || larger) && (image.width != tw || image.height != th)) {
    image.Scale(tw, th);
    imageWidth = textureWidth;
    imageHeight = textureHeight;
  }
  // Comes after the scaling, which needs the pixels in their source format.
  if (alphaOnly) image.ConvertToAlpha(image.width, image.height, image);
  image.Upload(target, internalFormat, mipmaps);
}

int32_t LGLTexture::FitTextureSize(GLint internalFormat, GLenum format, GLenum type) {
  Bind();
  DrainGLErrors();
  int32_t factor = 1;
  auto w = static_cast<GLint>(textureWidth), h = static_cast<GLint>(textureHeight);
  // Both sides are halved together to keep the texture's proportions: 8192 by 128 under a limit of
  // 2048 ends as 2048 by 32 with factor 4. A side of 1 or 0 ends the loop without asking the
  // proxy.
  while (w > 1 && h > 1) {
    glTexImage2D(GL_PROXY_TEXTURE_2D, 0, internalFormat, w, h, 0, format, type, nullptr);
    DrainGLErrors();
    // A refused proxy reads back a size of 0, with no error raised: the
    // size the proxy reports decides.
    GLint proxyWidth = 0, proxyHeight = 0, proxyFormat = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxyWidth);
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &proxyHeight);
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &proxyFormat);
    if (proxyWidth == w && proxyHeight == h) break;
    if (proxyFormat != 0) internalFormat = proxyFormat;
    w /= 2;
    h /= 2;
    factor *= 2;
  }
  textureWidth = static_cast<float>(w);
  textureHeight = static_cast<float>(h);
  DrainGLErrors();
  return factor;
}

void LGLTexture::LoadFromBitmap(const ConstRCPtr<LBitmap>& source) {
  bitmap = RCPtr<LBitmap>(const_cast<LBitmap*>(source.Get()));
  if (!bitmap) return;
  // The lock lasts until the pixels are uploaded.
  RCPtr<LBitmapData> pixels = bitmap->GetBitmapData();
  // The bitmap stays referenced even when its pixels cannot be read.
  if (!pixels || !pixels->IsLocked()) return;
  SImage image;
  image.Set(pixels->GetPixelAddress(0, 0), pixels->GetPitch(), 4, pixels->GetWidth(), pixels->GetHeight(),
            GL_BGRA_EXT, GL_UNSIGNED_BYTE);
  Load(image, GL_RGBA8, 0, 1.0f);
}

void LGLTexture::DrawQuad(const float source[4], const float destination[4]) const {
  const float* sources[1] = {source};
  const float* destinations[1] = {destination};
  DrawQuads(sources, destinations, 1);
}

void LGLTexture::DrawQuads(const float* const* sources, const float* const* destinations, int count) const {
  // Also guards the divisions below: the sizes are 0 until an image is loaded.
  if (imageWidth <= 0 || imageHeight <= 0 || textureWidth <= 0 || textureHeight <= 0 || count <= 0) return;
  glEnable(target);
  glBindTexture(target, static_cast<GLuint>(name));
  // Amounts to x / textureWidth: the right edge of a 100 pixel image in a 128 texel texture maps
  // to 0.78125. After Load has scaled an image, imageWidth is the texture's width, so source
  // rectangles count in scaled pixels.
  auto s = [this](float x) { return (x / imageWidth) * (imageWidth / textureWidth); };
  auto t = [this](float y) { return (y / imageHeight) * (imageHeight / textureHeight); };
  glBegin(GL_QUADS);
  for (int i = 0; i < count; ++i) {
    const float* source = sources[i];
    const float left = destinations[i][0], top = destinations[i][1], right = destinations[i][2],
                bottom = destinations[i][3];
    // Corners run top left, bottom left, bottom right, top right; each texture coordinate must
    // precede its vertex, which captures the current one.
    glTexCoord2f(s(source[0]), t(source[1]));
    glVertex2f(left, top);
    glTexCoord2f(s(source[0]), t(source[3]));
    glVertex2f(left, bottom);
    glTexCoord2f(s(source[2]), t(source[3]));
    glVertex2f(right, bottom);
    glTexCoord2f(s(source[2]), t(source[1]));
    glVertex2f(right, top);
  }
  glEnd();
  // Texturing is left off so that untextured shapes drawn next keep their plain colour.
  glDisable(target);
}

}  // namespace ZQ
