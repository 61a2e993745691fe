// Placeholder translation unit of the plugin library until the plugin lands.
namespace morvane::plugin_detail {
int PluginLibraryAnchor() { return 0; }
}  // namespace morvane::plugin_detail
