// The batch compressor: zstd in the calling thread with an 8 KiB window.
#include <zstd.h>

#include <cstdio>
#include <cstdlib>

#include "logtail/logtail.h"

namespace lm::logtail {

namespace {

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() : cctx_(ZSTD_createCCtx()) {
    if (!cctx_ || ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, 13)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, 0)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel,
                                            ZSTD_CLEVEL_DEFAULT))) {
      std::fprintf(stderr, "logtail: cannot create the zstd compressor\n");
      std::exit(1);
    }
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  std::string EncodeAll(std::string_view src) override {
    std::string out(ZSTD_compressBound(src.size()), '\0');
    size_t n = ZSTD_compress2(cctx_, out.data(), out.size(), src.data(), src.size());
    if (ZSTD_isError(n)) {
      // Only a bug (the bound is always enough) gets here; sending the batch
      // uncompressed is always possible, so an empty result makes it so.
      return {};
    }
    out.resize(n);
    return out;
  }

  base::Error Close() override { return {}; }

 private:
  ZSTD_CCtx* cctx_;
};

}  // namespace

std::unique_ptr<Encoder> NewZstdEncoder() {
  return std::make_unique<ZstdEncoder>();
}

}  // namespace lm::logtail
