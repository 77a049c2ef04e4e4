// Placeholder translation unit; the shared native core grows here.
namespace arrion_core {
int core_abi_version() { return 1; }
}  // namespace arrion_core
