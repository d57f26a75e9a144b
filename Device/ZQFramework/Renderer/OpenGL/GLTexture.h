// ZQ::LGLTexture: one OpenGL 2D texture made from an image in memory. The
// texture is a power of two in each direction (at most 16384); the image
// lies in its top-left corner from texture coordinate (0, 0), its rows
// growing in t. An image larger than the implementation takes is scaled down
// to the size the proxy texture accepts.
//
// ZQ::LGLTexture::SImage describes pixels in memory for an upload: it
// borrows them (Set) or owns a buffer it made (ConvertToAlpha, Scale).
//
// UI thread only, with the renderer's context current. OpenGL and GLU
// errors are drained, never reported.
#pragma once

#include <GL/gl.h>

#include <cstdint>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/Bitmap.h"
#include "wgl.h"

namespace ZQ {

class LGLTexture : public virtual LRefCountedObject {
 public:
  // Load flags.
  static constexpr int kNearest = 1;  // else linear filtering
  static constexpr int kRepeatAndFill = 2;  // repeat wrapping, the image scaled to fill the texture
  static constexpr int kMipmaps = 4;

  struct SImage {
    GLenum format = 0;
    GLenum type = 0;
    bool ownsData = false;
    unsigned char* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t bytesPerPixel = 0;

    SImage() = default;
    ~SImage() { Release(); }
    SImage(const SImage&) = delete;
    SImage& operator=(const SImage&) = delete;
    // Hands the fields over and zeroes the source.
    SImage(SImage&& other) noexcept;
    SImage& operator=(SImage&& other) noexcept;

    // Borrows the pixels (an owned buffer is freed first).
    void Set(const void* pixels, int32_t rowStride, int32_t pixelBytes, int32_t pixelsWide, int32_t rows,
             GLenum pixelFormat, GLenum componentType);
    // Frees an owned buffer and zeroes every field.
    void Release();
    // This image becomes an owned GL_ALPHA image of the size, one byte per
    // pixel, rows padded to 4 bytes, from the source's 32-bit pixels: 0 stays
    // 0, any other pixel gives 255 minus its luminance. Pixels the source
    // lacks are 0. The source may be this image.
    void ConvertToAlpha(int32_t newWidth, int32_t newHeight, const SImage& source);
    // Scales the pixels to the size (gluScaleImage) into an owned buffer.
    void Scale(int32_t newWidth, int32_t newHeight);
    // Fills the bound texture from its origin (or builds its mipmaps).
    void Upload(GLenum target, GLint internalFormat, bool mipmaps) const;
  };

  LGLTexture() = default;
  ~LGLTexture() override;
  LGLTexture(const LGLTexture&) = delete;
  LGLTexture& operator=(const LGLTexture&) = delete;

  // The smallest power of two not below the size, at most 16384; 0 for 0.
  static int32_t GetTextureSize(int32_t size);

  // Makes the texture (or reuses its name) and uploads the image, which may
  // be scaled or converted to alpha on the way (it is changed then).
  void Load(SImage& image, GLint internalFormat, int flags, float scale);
  // Halves the texture size until the proxy texture takes it; the factor of
  // the halving (1 when the first size is taken).
  int32_t FitTextureSize(GLint internalFormat, GLenum format, GLenum type);
  // Keeps the bitmap and uploads its pixel owner's whole pixels (linear,
  // clamped, no mipmaps). Nothing is uploaded when the pixels cannot be read.
  void LoadFromBitmap(const ConstRCPtr<LBitmap>& bitmap);
  // Draws the source rectangle (image pixels: left, top, right, bottom) onto
  // the destination rectangle (window pixels) as one textured quad.
  void DrawQuad(const float source[4], const float destination[4]) const;
  // Several such quads (each source and destination four floats) with one
  // binding of the texture.
  void DrawQuads(const float* const* sources, const float* const* destinations, int count) const;

  GLenum GetTarget() const { return target; }
  GLint GetName() const { return name; }
  float GetTextureWidth() const { return textureWidth; }
  float GetTextureHeight() const { return textureHeight; }
  float GetImageWidth() const { return imageWidth; }
  float GetImageHeight() const { return imageHeight; }
  float GetScaledWidth() const { return scaledWidth; }
  float GetScaledHeight() const { return scaledHeight; }
  const RCPtr<LBitmap>& GetBitmap() const { return bitmap; }

 protected:
  // Binds the texture, making its name first when it has none.
  void Bind();

  GLenum target = GL_TEXTURE_2D;
  GLint name = -1;
  HGLRC owner = nullptr;  // the context the name was made in
  float textureWidth = 0;
  float textureHeight = 0;
  float imageWidth = 0;
  float imageHeight = 0;
  float scaledWidth = 0;
  float scaledHeight = 0;
  RCPtr<LBitmap> bitmap;
};

}  // namespace ZQ
