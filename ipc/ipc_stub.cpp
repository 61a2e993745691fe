// Keeps the IPC libraries non-empty while their sources are still arriving.
namespace morvane::ipc::detail {
int IpcLibraryAnchor() { return 0; }
}  // namespace morvane::ipc::detail
