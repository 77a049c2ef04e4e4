import collections

VersionInfo = collections.namedtuple(
    "VersionInfo", ["major", "minor", "micro", "release_level"])

version_info = VersionInfo(major=0, minor=5, micro=0, release_level="beta")

# The release level is reported by `arrion --version`, not by __version__.
__version__ = ".".join(str(field) for field in (
    version_info.major, version_info.minor, version_info.micro))
