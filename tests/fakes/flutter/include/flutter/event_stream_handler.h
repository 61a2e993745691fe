// The listening side's handler of an event channel (stand-in).
#pragma once

#include <memory>
#include <string>

#include "event_sink.h"

namespace flutter {

class EncodableValue;

// As Flutter's wrapper before 3.10 declares it: the code and the message
// are kept by reference and the details by plain pointer, and the channel
// reads them after the handler has returned, so what they refer to must
// outlive the handler. (Later releases copy the texts and own the details
// through a unique_ptr; a plugin that keeps its texts alive and passes
// nullptr details builds and answers correctly against both.) A temporary
// text is refused here at compile time: it would be gone before the answer.
template <typename T = EncodableValue>
struct StreamHandlerError {
  const std::string& error_code;
  const std::string& error_message;
  const T* error_details;

  StreamHandlerError(const std::string& code, const std::string& message, const T* details)
      : error_code(code), error_message(message), error_details(details) {}
  StreamHandlerError(std::string&& code, const std::string& message, const T* details) = delete;
  StreamHandlerError(const std::string& code, std::string&& message, const T* details) = delete;
  StreamHandlerError(std::string&& code, std::string&& message, const T* details) = delete;
};

template <typename T = EncodableValue>
class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  std::unique_ptr<StreamHandlerError<T>> OnListen(const T* arguments,
                                                  std::unique_ptr<EventSink<T>>&& events) {
    return OnListenInternal(arguments, std::move(events));
  }
  std::unique_ptr<StreamHandlerError<T>> OnCancel(const T* arguments) {
    return OnCancelInternal(arguments);
  }

 protected:
  virtual std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) = 0;
  virtual std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) = 0;
};

}  // namespace flutter
