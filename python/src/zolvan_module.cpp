// The compiled core of the Python package: libzolvan's reading layer,
// any-size encoder and block decoder as three small classes that move
// NumPy arrays and bytes. The package's Python code (zolvan/__init__.py)
// checks the arguments and shapes the results. Every call that codes
// releases the GIL; the callbacks into a Python file object take it back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zolvan.h"

namespace py = pybind11;

namespace {

// The package's exception, raised with the library's text and status.
PyObject* zolvan_error_type = nullptr;

// A failed library call: its status, and what was being done.
struct StatusError {
  int status;
  std::string context;
};

[[noreturn]] void raise_status(int status, const std::string& context) { throw StatusError{status, context}; }

// Frames converted per step when reading as float64.
constexpr size_t FLOAT64_CHUNK_FRAMES = 4096;

// A handle must not be used by two threads at once, nor re-entered from a
// file object's callback. The flag is set and cleared with the GIL held,
// around the time the GIL is released.
class BusyGuard {
 public:
  explicit BusyGuard(bool* busy) : busy_(busy) {
    if (*busy_) throw std::runtime_error("the object is in use by another call (another thread?)");
    *busy_ = true;
  }
  ~BusyGuard() { *busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool* busy_;
};

py::bytes to_bytes(const uint8_t* data, size_t size) {
  return py::bytes(reinterpret_cast<const char*>(data), size);
}

// ---- Reading ---------------------------------------------------------------

// A Python binary file object as the library's callback source. The
// callbacks run on the thread that called into the library, which released
// the GIL; they take it back. A Python exception is kept to be raised once
// the library's call has returned.
struct PythonSource {
  py::object file;
  std::optional<py::error_already_set> pending;

  void keep(py::error_already_set& error) {
    if (!pending) pending.emplace(std::move(error));
  }
};

int64_t python_read(void* source, uint8_t* buffer, size_t size) {
  auto* self = static_cast<PythonSource*>(source);
  py::gil_scoped_acquire gil;
  try {
    if (py::hasattr(self->file, "readinto")) {
      py::memoryview view = py::memoryview::from_memory(buffer, static_cast<py::ssize_t>(size), false);
      py::object got = self->file.attr("readinto")(view);
      view.attr("release")();
      if (got.is_none()) return -1;  // a non-blocking source with nothing ready
      int64_t n = got.cast<int64_t>();
      return n >= 0 && static_cast<uint64_t>(n) <= size ? n : -1;
    }
    py::object got = self->file.attr("read")(size);
    if (got.is_none()) return -1;
    std::string data = got.cast<py::bytes>();
    if (data.size() > size) return -1;
    std::memcpy(buffer, data.data(), data.size());
    return static_cast<int64_t>(data.size());
  } catch (py::error_already_set& error) {
    self->keep(error);
    return -1;
  } catch (const py::cast_error&) {
    return -1;
  }
}

int python_seek(void* source, int64_t offset) {
  auto* self = static_cast<PythonSource*>(source);
  py::gil_scoped_acquire gil;
  try {
    self->file.attr("seek")(offset, 0);
    return 0;
  } catch (py::error_already_set& error) {
    self->keep(error);
    return -1;
  }
}

int64_t python_tell(void* source) {
  auto* self = static_cast<PythonSource*>(source);
  py::gil_scoped_acquire gil;
  try {
    return self->file.attr("tell")().cast<int64_t>();
  } catch (py::error_already_set& error) {
    self->keep(error);
    return -1;
  } catch (const py::cast_error&) {
    return -1;
  }
}

// A stream opened for reading (zolvan_file_*), from a path or a file object.
class File {
 public:
  // path: the file name's bytes (os.fsencode).
  static std::unique_ptr<File> from_path(const py::bytes& path) {
    std::string name = path;
    if (name.find('\0') != std::string::npos) throw py::value_error("the file name contains a null character");
    std::unique_ptr<File> self(new File());
    int status = ZOLVAN_OK;
    int error_number = 0;
    {
      py::gil_scoped_release release;
      errno = 0;
      self->handle_ = zolvan_file_open_path(name.c_str(), &status);
      error_number = errno;
    }
    if (self->handle_ == nullptr) {
      std::string context = "cannot open " + name;
      if (status == ZOLVAN_ERROR_IO && error_number != 0) context += ": " + std::string(std::strerror(error_number));
      raise_status(status, context);
    }
    self->finish_open();
    return self;
  }

  // file: an object with read or readinto; seek and tell are used when its
  // seekable() says so.
  static std::unique_ptr<File> from_object(const py::object& file) {
    std::unique_ptr<File> self(new File());
    self->source_.file = file;
    bool seekable = false;
    if (py::hasattr(file, "seekable")) seekable = py::bool_(file.attr("seekable")());
    zolvan_io_callbacks callbacks = {python_read, nullptr, nullptr};
    if (seekable) {
      callbacks.seek = python_seek;
      callbacks.tell = python_tell;
    }
    int status = ZOLVAN_OK;
    {
      py::gil_scoped_release release;
      self->handle_ = zolvan_file_open_callbacks(&self->source_, &callbacks, &status);
    }
    if (self->handle_ == nullptr) {
      auto pending = std::move(self->source_.pending);
      if (pending) throw std::move(*pending);
      raise_status(status, "cannot open the stream");
    }
    self->source_.pending.reset();
    self->finish_open();
    return self;
  }

  ~File() { zolvan_file_close(handle_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void close() {
    if (busy_) throw std::runtime_error("the file is in use by another call (another thread?)");
    zolvan_file_close(handle_);
    handle_ = nullptr;
  }

  bool closed() const { return handle_ == nullptr; }
  int channels() const { return info_.channels; }
  uint32_t samplerate() const { return info_.sample_rate; }
  uint32_t sample_count() const { return info_.sample_count; }

  bool seekable() {
    BusyGuard guard(&busy_);
    check_open();
    return zolvan_file_seekable(handle_) != 0;
  }

  int64_t length() {
    BusyGuard guard(&busy_);
    check_open();
    int64_t length = 0;
    {
      py::gil_scoped_release release;
      length = zolvan_file_length(handle_);
    }
    after_call(length < 0 ? static_cast<int>(length) : ZOLVAN_OK, "cannot find the stream's length");
    return length;
  }

  int64_t tell() {
    BusyGuard guard(&busy_);
    check_open();
    return zolvan_file_tell(handle_);
  }

  void seek(int64_t frame) {
    BusyGuard guard(&busy_);
    check_open();
    int status = ZOLVAN_OK;
    {
      py::gil_scoped_release release;
      status = zolvan_file_seek(handle_, frame);
    }
    after_call(status, "cannot seek to frame " + std::to_string(frame));
  }

  // Reads into the rows first.. of out, a C-contiguous (frames, channels)
  // array of int16, float32 or float64, and returns the frames read: fewer
  // than the rows only at the end of the stream.
  int64_t readinto(const py::array& out, int64_t first) {
    BusyGuard guard(&busy_);
    check_open();
    if (out.ndim() != 2 || out.shape(1) != info_.channels)
      throw py::value_error("out must have the shape (frames, " + std::to_string(info_.channels) + ")");
    if (!(out.flags() & py::array::c_style) || !out.writeable())
      throw py::value_error("out must be writable and C-contiguous");
    if (first < 0 || first > out.shape(0)) throw py::value_error("first lies outside out");
    const auto frames = static_cast<size_t>(out.shape(0) - first);
    const size_t offset = static_cast<size_t>(first) * static_cast<size_t>(info_.channels);
    void* data = const_cast<void*>(out.data());
    if (py::isinstance<py::array_t<int16_t>>(out))
      return read_into(static_cast<int16_t*>(data) + offset, frames, zolvan_file_read);
    if (py::isinstance<py::array_t<float>>(out))
      return read_into(static_cast<float*>(data) + offset, frames, zolvan_file_read_float);
    if (py::isinstance<py::array_t<double>>(out)) return read_float64(static_cast<double*>(data) + offset, frames);
    throw py::type_error("out must be int16, float32 or float64");
  }

 private:
  File() = default;

  void finish_open() {
    zolvan_file_info(handle_, &info_);
  }

  void check_open() const {
    if (handle_ == nullptr) throw py::value_error("I/O operation on a closed file");
  }

  // Raises the file object's exception, if any, when a call failed, else
  // the library's status; a call that succeeded forgets the exception.
  void after_call(int status, const std::string& context) {
    auto pending = std::move(source_.pending);
    source_.pending.reset();
    if (status >= 0) return;
    if (pending) throw std::move(*pending);
    raise_status(status, context);
  }

  template <typename T, typename Read>
  int64_t read_into(T* out, size_t frames, Read read) {
    int64_t got = 0;
    {
      py::gil_scoped_release release;
      got = frames == 0 ? 0 : read(handle_, out, frames);
    }
    after_call(got < 0 ? static_cast<int>(got) : ZOLVAN_OK, "cannot read the stream");
    return got;
  }

  // float64 through a float32 buffer: each value is the 16-bit sample /
  // 32768, which both types hold exactly.
  int64_t read_float64(double* out, size_t frames) {
    const auto channels = static_cast<size_t>(info_.channels);
    int64_t total = 0;
    int64_t status = 0;
    {
      py::gil_scoped_release release;
      std::vector<float> chunk(FLOAT64_CHUNK_FRAMES * channels);
      while (static_cast<size_t>(total) < frames) {
        size_t want = std::min(FLOAT64_CHUNK_FRAMES, frames - static_cast<size_t>(total));
        int64_t got = zolvan_file_read_float(handle_, chunk.data(), want);
        if (got < 0) {
          status = got;
          break;
        }
        std::copy_n(chunk.data(), static_cast<size_t>(got) * channels, out + static_cast<size_t>(total) * channels);
        total += got;
        if (static_cast<size_t>(got) < want) break;
      }
    }
    // Frames already handed out are returned; the failure shows on the
    // next call, which repeats the read.
    after_call(total > 0 ? ZOLVAN_OK : static_cast<int>(status), "cannot read the stream");
    return total;
  }

  zolvan_file* handle_ = nullptr;
  zolvan_stream_info info_ = {};
  PythonSource source_;
  bool busy_ = false;
};

// ---- Encoding --------------------------------------------------------------

// zolvan_encoder_* for one stream: bytes out for (frames, channels) arrays in.
class Encoder {
 public:
  // bitrate 0: the built-in rate.
  Encoder(int channels, uint32_t samplerate, uint32_t sample_count, int bitrate, bool tuned) {
    int status = ZOLVAN_OK;
    handle_ = zolvan_encoder_create(channels, samplerate, sample_count, &status);
    if (handle_ == nullptr) raise_status(status, "cannot create the encoder");
    channels_ = channels;
    // A refused setting frees the encoder: no destructor runs for an
    // object whose constructor throws.
    try {
      if (bitrate != 0) check(zolvan_encoder_set_bitrate(handle_, bitrate), "cannot set the bit rate");
      if (tuned) check(zolvan_encoder_set_tuned(handle_, 1), "cannot choose the tuned strategy");
    } catch (...) {
      zolvan_encoder_destroy(handle_);
      throw;
    }
  }
  ~Encoder() { zolvan_encoder_destroy(handle_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  py::bytes header() const {
    uint8_t bytes[ZOLVAN_HEADER_BYTES];
    check(zolvan_encoder_header(handle_, bytes), "cannot write the header");
    return to_bytes(bytes, sizeof bytes);
  }

  py::bytes final_header() const {
    uint8_t bytes[ZOLVAN_HEADER_BYTES];
    check(zolvan_encoder_final_header(handle_, bytes), "cannot write the header");
    return to_bytes(bytes, sizeof bytes);
  }

  // samples: a C-contiguous int16 or float32 array of shape (frames, channels).
  py::bytes write(const py::array& samples) {
    BusyGuard guard(&busy_);
    if (samples.ndim() != 2 || samples.shape(1) != channels_)
      throw py::value_error("samples must have the shape (frames, " + std::to_string(channels_) + ")");
    if (!(samples.flags() & py::array::c_style)) throw py::value_error("samples must be C-contiguous");
    const auto frames = static_cast<size_t>(samples.shape(0));
    const uint8_t* out = nullptr;
    size_t size = 0;
    int status = ZOLVAN_OK;
    if (py::isinstance<py::array_t<int16_t>>(samples)) {
      const auto* data = static_cast<const int16_t*>(samples.data());
      py::gil_scoped_release release;
      status = zolvan_encoder_write(handle_, data, frames, &out, &size);
    } else if (py::isinstance<py::array_t<float>>(samples)) {
      const auto* data = static_cast<const float*>(samples.data());
      py::gil_scoped_release release;
      status = zolvan_encoder_write_float(handle_, data, frames, &out, &size);
    } else {
      throw py::type_error("samples must be int16 or float32");
    }
    check(status, "cannot code the samples");
    return to_bytes(out, size);
  }

  py::bytes finish(bool gapless) {
    BusyGuard guard(&busy_);
    const uint8_t* out = nullptr;
    size_t size = 0;
    int status = ZOLVAN_OK;
    {
      py::gil_scoped_release release;
      status = zolvan_encoder_finish(handle_, gapless ? 1 : 0, &out, &size);
    }
    check(status, "cannot finish the stream");
    return to_bytes(out, size);
  }

 private:
  static void check(int status, const char* context) {
    if (status != ZOLVAN_OK) raise_status(status, context);
  }

  zolvan_encoder* handle_ = nullptr;
  int channels_ = 0;
  bool busy_ = false;
};

// ---- Decoding --------------------------------------------------------------

// zolvan_decoder_* fed in pieces of any size: the header is gathered first,
// then every completed block comes out, 1024 frames each (the coding delay
// included).
class Decoder {
 public:
  Decoder() = default;
  ~Decoder() { zolvan_decoder_destroy(handle_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool has_header() const { return handle_ != nullptr; }
  int channels() const { return info_.channels; }
  uint32_t samplerate() const { return info_.sample_rate; }
  uint32_t sample_count() const { return info_.sample_count; }

  // data: any contiguous bytes. Returns the blocks completed as a
  // (blocks * 1024, channels) int16 array ((0, 0) before the header).
  py::array decode(const py::buffer& data) {
    BusyGuard guard(&busy_);
    if (finished_) raise_status(ZOLVAN_ERROR_FINISHED, "cannot decode");
    py::buffer_info view = data.request();
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1)
      throw py::type_error("data must be contiguous bytes");
    const auto* in = static_cast<const uint8_t*>(view.ptr);
    auto size = static_cast<size_t>(view.size);
    size_t used = take_header(in, size);
    if (handle_ == nullptr) return py::array_t<int16_t>(std::vector<py::ssize_t>{0, 0});

    const auto channels = static_cast<size_t>(info_.channels);
    const size_t block_samples = channels * ZOLVAN_BLOCK_FRAMES;
    std::vector<int16_t> samples;
    int status = ZOLVAN_OK;
    {
      py::gil_scoped_release release;
      std::vector<int16_t> block(block_samples);
      while (used < size) {
        size_t consumed = 0;
        int ready = 0;
        status = zolvan_decoder_decode(handle_, in + used, size - used, &consumed, block.data(), block.size(),
                                       &ready);
        if (status != ZOLVAN_OK || (consumed == 0 && !ready)) break;
        used += consumed;
        if (ready) samples.insert(samples.end(), block.begin(), block.end());
      }
    }
    if (status != ZOLVAN_OK) raise_status(status, "cannot decode");
    py::array_t<int16_t> out({samples.size() / channels, channels});
    std::copy(samples.begin(), samples.end(), out.mutable_data());
    return out;
  }

  // Ends the input; true when an incomplete block was dropped.
  bool finish() {
    BusyGuard guard(&busy_);
    if (finished_) raise_status(ZOLVAN_ERROR_FINISHED, "cannot finish");
    finished_ = true;
    if (handle_ == nullptr) {
      if (header_.size() < 4) raise_status(ZOLVAN_ERROR_NOT_A_STREAM, "cannot decode");
      raise_status(ZOLVAN_ERROR_STREAM_CUT, "the stream ends inside its header");
    }
    int cut_short = 0;
    int status = zolvan_decoder_finish(handle_, &cut_short);
    if (status != ZOLVAN_OK) raise_status(status, "cannot finish");
    return cut_short != 0;
  }

 private:
  // Gathers the header's bytes from in and creates the decoder once they
  // are all there; returns the bytes of in taken. A refused header is
  // refused again by every later call.
  size_t take_header(const uint8_t* in, size_t size) {
    if (handle_ != nullptr) return 0;
    if (refused_ != ZOLVAN_OK) raise_status(refused_, "cannot decode the header");
    size_t take = std::min(size, ZOLVAN_HEADER_BYTES - header_.size());
    header_.insert(header_.end(), in, in + take);
    int status = ZOLVAN_OK;
    if (header_.size() == ZOLVAN_HEADER_BYTES) {
      handle_ = zolvan_decoder_create(header_.data(), header_.size(), &info_, &status);
    } else if (header_.size() >= 4) {
      // Not a stream: refused as soon as the magic and version are in.
      zolvan_stream_info info = {};
      status = zolvan_read_header(header_.data(), header_.size(), &info);
      if (status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS && header_.size() < 5) status = ZOLVAN_OK;
    }
    if (status != ZOLVAN_OK) {
      refused_ = status;
      raise_status(status, "cannot decode the header");
    }
    return take;
  }

  zolvan_decoder* handle_ = nullptr;
  zolvan_stream_info info_ = {};
  std::vector<uint8_t> header_;
  int refused_ = ZOLVAN_OK;
  bool finished_ = false;
  bool busy_ = false;
};

py::tuple bitrate_range(int channels, uint32_t samplerate) {
  int low = 0;
  int high = 0;
  int status = zolvan_bitrate_range(channels, samplerate, &low, &high);
  if (status != ZOLVAN_OK) raise_status(status, "no bit rate range");
  return py::make_tuple(low, high);
}

}  // namespace

PYBIND11_MODULE(_zolvan, m) {
  m.doc() = "libzolvan's reading layer, encoder and decoder (the zolvan package's core)";

  zolvan_error_type = PyErr_NewExceptionWithDoc(
      "zolvan.ZolvanError", "A failure reported by libzolvan; `status` is its ZOLVAN_ERROR_* value.",
      PyExc_RuntimeError, nullptr);
  if (zolvan_error_type == nullptr) throw py::error_already_set();
  m.attr("ZolvanError") = py::handle(zolvan_error_type);
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const StatusError& error) {
      std::string text = zolvan_strerror(error.status);
      std::string message = error.context.empty() ? text : error.context + ": " + text;
      py::object exception = py::handle(zolvan_error_type)(message);
      exception.attr("status") = error.status;
      PyErr_SetObject(zolvan_error_type, exception.ptr());
    }
  });

  m.def("strerror", &zolvan_strerror, "The library's text for a status.");
  m.def("library_version", &zolvan_version, "The library's version, \"major.minor.patch\".");
  m.def("bitrate_range", &bitrate_range, "The (lowest, highest) bit rate in kbit/s for a stream.");
  m.attr("BLOCK_FRAMES") = ZOLVAN_BLOCK_FRAMES;
  m.attr("MAX_CHANNELS") = ZOLVAN_MAX_CHANNELS;
  m.attr("HEADER_BYTES") = ZOLVAN_HEADER_BYTES;
  m.attr("UNKNOWN_LENGTH") = ZOLVAN_UNKNOWN_LENGTH;
  m.attr("ERROR_NOT_SEEKABLE") = static_cast<int>(ZOLVAN_ERROR_NOT_SEEKABLE);

  py::class_<File>(m, "File")
      .def_static("from_path", &File::from_path)
      .def_static("from_object", &File::from_object)
      .def("close", &File::close)
      .def_property_readonly("closed", &File::closed)
      .def_property_readonly("channels", &File::channels)
      .def_property_readonly("samplerate", &File::samplerate)
      .def_property_readonly("sample_count", &File::sample_count)
      .def("seekable", &File::seekable)
      .def("length", &File::length)
      .def("tell", &File::tell)
      .def("seek", &File::seek)
      .def("readinto", &File::readinto);

  py::class_<Encoder>(m, "Encoder")
      .def(py::init<int, uint32_t, uint32_t, int, bool>())
      .def("header", &Encoder::header)
      .def("final_header", &Encoder::final_header)
      .def("write", &Encoder::write)
      .def("finish", &Encoder::finish);

  py::class_<Decoder>(m, "Decoder")
      .def(py::init<>())
      .def_property_readonly("has_header", &Decoder::has_header)
      .def_property_readonly("channels", &Decoder::channels)
      .def_property_readonly("samplerate", &Decoder::samplerate)
      .def_property_readonly("sample_count", &Decoder::sample_count)
      .def("decode", &Decoder::decode)
      .def("finish", &Decoder::finish);
}
