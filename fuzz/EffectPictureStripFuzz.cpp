// An MP3's ID3v2 tag walked for cover pictures: any bytes, read only within the file.

#include "FuzzSupport.h"

#include "sources/EffectPictureStrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = parv::fuzz::bytesOf(data, size);
    if (const auto stripped = parv::engine::stripEffectPictures(bytes)) {
        // The rebuilt file keeps the audio after the tag whole.
        if (stripped->size() < 10 + 256)
            __builtin_trap();
    }
    return 0;
}
