"""Small file systems of a test's own, for state that must meet a full or failing disk:
`loop_ext4(dir)` mounts a fresh ext4 image on a loop device with errors=remount-ro, and its
`abort_journal()` raises an error on it, so the kernel aborts the journal and remounts it
read-only: nothing not yet committed (dirty pages, unsynced metadata) ever reaches the image, as
in a power cut at that instant. `remount()` unmounts, runs e2fsck and mounts again. `full_tmpfs`
mounts a small tmpfs, and `fill()` takes its last byte. Both skip the test with a reason where the machine
does not offer what they need, and unmount and detach by name and device at the end."""

import contextlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest

# No periodic journal commit during a test (commit=600): what reaches the image before the abort
# is what an fsync asked for (and what the commit it forced took along).
MOUNT_OPTIONS = "errors=remount-ro,commit=600"


def _run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, check=check)


class LoopExt4:
    def __init__(self, image, mountpoint, device):
        self.image = Path(image)
        self.mountpoint = Path(mountpoint)
        self.device = device
        self.name = os.path.basename(device)

    @property
    def trigger(self):
        return Path("/sys/fs/ext4") / self.name / "trigger_fs_error"

    def abort_journal(self):
        self.trigger.write_text("1\n")

    def read_only(self):
        for line in Path("/proc/mounts").read_text().splitlines():
            fields = line.split()
            if len(fields) > 3 and fields[1] == str(self.mountpoint):
                opts = fields[3].split(",")
                return "ro" in opts or "emergency_ro" in opts
        return False

    def umount(self):
        done = _run("umount", str(self.mountpoint), check=False)
        if done.returncode != 0:
            _run("umount", "-l", str(self.mountpoint), check=False)
        return done

    def remount(self):
        """Unmounts, repairs what the abort left (e2fsck exits 1 when it fixed something) and
        mounts again."""
        done = self.umount()
        assert done.returncode == 0, f"unmount {self.mountpoint}: {done.stderr}"
        fsck = _run("e2fsck", "-fy", self.device, check=False)
        assert fsck.returncode in (0, 1), fsck.stdout + fsck.stderr
        _run("mount", "-o", MOUNT_OPTIONS, self.device, str(self.mountpoint))


def _skip_unless(tools):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a file system of the test's own")
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool}")


@contextlib.contextmanager
def loop_ext4(directory, size_mb=256):
    _skip_unless(("losetup", "mkfs.ext4", "e2fsck", "mount", "umount"))
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    image = directory / "fs.img"
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    _run("mkfs.ext4", "-q", "-F", str(image))
    attached = _run("losetup", "-f", "--show", str(image), check=False)
    if attached.returncode != 0:
        pytest.skip(f"no loop device available: {attached.stderr.strip()}")
    device = attached.stdout.strip()
    mountpoint = directory / "mnt"
    mountpoint.mkdir(exist_ok=True)
    fs = LoopExt4(image, mountpoint, device)
    try:
        mounted = _run("mount", "-o", MOUNT_OPTIONS, device, str(mountpoint), check=False)
        if mounted.returncode != 0:
            pytest.skip(f"cannot mount a loop device here: {mounted.stderr.strip()}")
        if not fs.trigger.exists():
            pytest.skip(f"the kernel offers no {fs.trigger} to abort the journal")
        yield fs
    finally:
        fs.umount()
        _run("losetup", "-d", device, check=False)


@contextlib.contextmanager
def full_tmpfs(mountpoint, size_kb=1024):
    """A tmpfs of size_kb at mountpoint, unmounted at the end."""
    _skip_unless(("mount", "umount"))
    mountpoint = Path(mountpoint)
    mountpoint.mkdir(parents=True, exist_ok=True)
    mounted = _run("mount", "-t", "tmpfs", "-o", f"size={size_kb}k,mode=0755", "tmpfs",
                   str(mountpoint), check=False)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mountpoint
    finally:
        if _run("umount", str(mountpoint), check=False).returncode != 0:
            _run("umount", "-l", str(mountpoint), check=False)


def relocate(node, state):
    """Points every state path of `node` (not yet started) under `state`, a directory on a file
    system of the test's own; its logs stay where they were. Gives the node."""
    old = str(node.state)
    for key, value in list(node.settings.items()):
        if value.startswith(old + "/"):
            node.settings[key] = str(state) + value[len(old):]
    node.state = Path(state)
    return node


def fill(directory):
    """Takes every free byte of directory's file system with the file ".filler"."""
    fd = os.open(Path(directory) / ".filler", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for size in (1 << 16, 1):
            while True:
                try:
                    os.write(fd, b"\0" * size)
                except OSError:
                    break
    finally:
        os.close(fd)
