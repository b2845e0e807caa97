/*
 * Two writers put received media into files, and both use a null file pointer to mean closed. The
 * WAV writer puts a header in front, counts the sample bytes as they are appended, and goes back
 * at Close to fill in the sizes. The Annex-B writer only appends and counts. Opening again closes
 * the earlier file first, and the destructors close whatever is still open, but only an explicit
 * Close tells the caller whether it worked.
 */
#include "demo/writers.h"

#include <cerrno>
#include <cstring>

namespace demo {

namespace {

// Stores the low byte first whatever the host's byte order: 0x1234 in 2 bytes becomes 34 12.
void PutLe(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 44-byte header of a PCM WAV file:
//   0 "RIFF"  4 file size - 8  8 "WAVE"  12 "fmt "  16 16  20 1 (PCM)  22 channels
//   24 rate  28 byte rate  32 block align  34 bits  36 "data"  40 data size
void BuildHeader(uint8_t* h, int rate, int channels, uint32_t data_bytes) {
    // Two bytes per sample and channel: stereo gives 4, and at 48000 Hz a byte rate of 192000.
    const uint32_t align = static_cast<uint32_t>(channels) * 2;
    std::memcpy(h, "RIFF", 4);
    // The size field leaves out the 8 bytes up to its own end, so 44 - 8 = 36 header bytes are
    // added to the data.
    PutLe(h + 4, 36 + data_bytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe(h + 16, 16, 4);
    PutLe(h + 20, 1, 2);
    PutLe(h + 22, static_cast<uint32_t>(channels), 2);
    PutLe(h + 24, static_cast<uint32_t>(rate), 4);
    PutLe(h + 28, static_cast<uint32_t>(rate) * align, 4);
    PutLe(h + 32, align, 2);
    PutLe(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    PutLe(h + 40, data_bytes, 4);
}

}  // namespace

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, int sample_rate, int channels, std::string* why) {
    Close();
    if (sample_rate <= 0 || channels <= 0) {
        *why = "no audio format known for " + path;
        return false;
    }
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    mRate = sample_rate;
    mChannels = channels;
    mDataBytes = 0;
    uint8_t header[44];
    BuildHeader(header, mRate, mChannels, 0);
    return std::fwrite(header, 1, sizeof(header), mFile) == sizeof(header);
}

bool WavWriter::Write(const uint8_t* data, size_t bytes) {
    if (mFile == nullptr) return false;
    // WAV sizes are 32-bit; past 4 GiB the file keeps what fits.
    if (mDataBytes + bytes > 0xFFFFFFF0u) return false;
    if (std::fwrite(data, 1, bytes, mFile) != bytes) return false;
    // Only complete writes are counted, so the header written at Close never claims bytes from a
    // failed one.
    mDataBytes += bytes;
    return true;
}

bool WavWriter::Close() {
    // Closing a closed writer succeeds, which lets Open and the destructor call this without
    // checking.
    if (mFile == nullptr) return true;
    uint8_t header[44];
    // The cast loses nothing, because Write keeps the total within 32 bits.
    BuildHeader(header, mRate, mChannels, static_cast<uint32_t>(mDataBytes));
    bool ok = std::fseek(mFile, 0, SEEK_SET) == 0 &&
              std::fwrite(header, 1, sizeof(header), mFile) == sizeof(header);
    // fclose stands before the && so that the file is closed even when the header rewrite failed;
    // its own result counts too, as it flushes buffered data.
    ok = std::fclose(mFile) == 0 && ok;
    mFile = nullptr;
    return ok;
}

AnnexBWriter::~AnnexBWriter() { Close(); }

bool AnnexBWriter::Open(const std::string& path, std::string* why) {
    Close();
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    mFrames = 0;
    return true;
}

bool AnnexBWriter::Write(const uint8_t* data, size_t bytes) {
    if (mFile == nullptr || std::fwrite(data, 1, bytes, mFile) != bytes) return false;
    // Counts successful calls, so frames() equals the number of pictures only if each call carries
    // one whole access unit.
    ++mFrames;
    return true;
}

bool AnnexBWriter::Close() {
    if (mFile == nullptr) return true;
    const bool ok = std::fclose(mFile) == 0;
    mFile = nullptr;
    return ok;
}

}  // namespace demo
