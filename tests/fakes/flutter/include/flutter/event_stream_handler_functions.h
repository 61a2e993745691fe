// A stream handler made of two function objects (stand-in).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "event_sink.h"
#include "event_stream_handler.h"

namespace flutter {

class EncodableValue;

template <typename T = EncodableValue>
using StreamHandlerListen = std::function<std::unique_ptr<StreamHandlerError<T>>(
    const T* arguments, std::unique_ptr<EventSink<T>>&& events)>;

template <typename T = EncodableValue>
using StreamHandlerCancel =
    std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments)>;

template <typename T = EncodableValue>
class StreamHandlerFunctions : public StreamHandler<T> {
 public:
  StreamHandlerFunctions(StreamHandlerListen<T> on_listen, StreamHandlerCancel<T> on_cancel)
      : on_listen_(on_listen), on_cancel_(on_cancel) {}
  ~StreamHandlerFunctions() override = default;

 protected:
  std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) override {
    if (on_listen_) return on_listen_(arguments, std::move(events));
    return std::make_unique<StreamHandlerError<T>>(ErrorCode(), NoListenMessage(), nullptr);
  }
  std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) override {
    if (on_cancel_) return on_cancel_(arguments);
    return std::make_unique<StreamHandlerError<T>>(ErrorCode(), NoCancelMessage(), nullptr);
  }

 private:
  // The error answers keep references to their texts: these live for good.
  static const std::string& ErrorCode() {
    static const std::string text = "error";
    return text;
  }
  static const std::string& NoListenMessage() {
    static const std::string text = "No OnListen handler set";
    return text;
  }
  static const std::string& NoCancelMessage() {
    static const std::string text = "No OnCancel handler set";
    return text;
  }

  StreamHandlerListen<T> on_listen_;
  StreamHandlerCancel<T> on_cancel_;
};

}  // namespace flutter
