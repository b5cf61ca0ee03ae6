"""What the real service writes and reads in the user's folders, when other users or
planted links are about: under umask 000 everything it makes is private; a log file
that is a link is not written through; Save Diagnostics takes no link and no file with
a second name; browser folders reached through links are not written; and certutil
stores the authority the service checked even when its file is swapped meanwhile.
With --foreign-owner (root only, else skipped): a configuration folder of another uid
is refused with one Error and no browser database changes.

usage: private_files.py VESK_BINARY SAVE_DIAGNOSTICS_RUN [--foreign-owner]
"""
import hashlib
import os
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import ServiceError, VeskService, refused_handshake, run_checks  # noqa: E402

SKIPPED = 77
STRANGER_UID = 65534
TRUSTED = "Browser certificate databases that trust the service's authority:"
binary = None
save_diagnostics_run = None


def certutil(*args):
    done = subprocess.run(["certutil", *args], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout


def make_database(folder):
    folder.mkdir(parents=True, exist_ok=True)
    certutil("-N", "-d", f"sql:{folder}", "--empty-password")


def database_state(folder):
    """The bytes of a database's files, which any change alters."""
    return {name: hashlib.sha256((folder / name).read_bytes()).hexdigest()
            for name in ("cert9.db", "key4.db", "pkcs11.txt") if (folder / name).exists()}


def listing(folder):
    return certutil("-L", "-d", f"sql:{folder}")


def our_nicknames(folder):
    return [line.rsplit(None, 1)[0].strip() for line in listing(folder).splitlines()
            if line.startswith("Qo Zizurada local authority")]


def fingerprints(pem_text):
    """SHA-256 of each certificate of a PEM text."""
    found = []
    for block in pem_text.split("-----END CERTIFICATE-----")[:-1]:
        der = ssl.PEM_cert_to_DER_cert(block.strip() + "\n-----END CERTIFICATE-----\n")
        found.append(hashlib.sha256(der).hexdigest())
    return found


def stranger_authority(folder):
    """A self-signed authority of someone else's making, as PEM text."""
    key, cert = folder / "stranger.key", folder / "stranger.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=Stranger authority", "-days", "30", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=30)
    return cert.read_text()


def wait_for_more(service, text, before, timeout=30):
    deadline = time.monotonic() + timeout
    while service.log_text().count(text) <= before:
        if time.monotonic() > deadline:
            raise AssertionError(f"no new {text!r} in the log within {timeout} s\n{service.tail()}")
        time.sleep(0.1)


def run_once(service, until=TRUSTED):
    """One start, until the browsers were dealt with; then the end."""
    before = service.log_text().count(until)
    service.start()
    try:
        wait_for_more(service, until, before)
    finally:
        assert service.stop() == 0


async def everything_it_makes_is_private_under_umask_000():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-umask-") as work:
        service = VeskService(binary, work)
        service.umask = 0
        run_once(service)
        homes = (service.home, service.data_home, service.config_home, service.cache_home)
        made = [path for home in homes for path in home.rglob("*")]
        assert service.config_dir / "tls_private_key.pem" in made and service.current_log in made, made
        assert service.data_home / "pki" / "nssdb" / "cert9.db" in made, made
        loose = [f"{path} {stat.filemode(path.lstat().st_mode)}" for path in made
                 if stat.S_IMODE(path.lstat().st_mode) != (0o700 if path.is_dir() else 0o600)]
        assert not loose, loose


async def a_planted_log_link_is_left_alone():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-log-link-") as work:
        service = VeskService(binary, work)
        target = service.home / ".bashrc"
        target.write_text("the user's own settings\n")
        service.log_dir.mkdir(parents=True)
        service.current_log.symlink_to(target)
        try:
            service.start(timeout=10)
            service.stop()
            raise AssertionError("the service started with its log file a link")
        except ServiceError as ended:
            assert "Cannot open log file" in str(ended) and "Too many levels of symbolic links" in str(ended), ended
        assert target.read_text() == "the user's own settings\n"
        assert service.current_log.is_symlink()


async def diagnostics_take_no_links_and_no_second_names():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-diagnostics-") as work:
        service = VeskService(binary, work)
        run_once(service)
        ssh_key = service.home / ".ssh" / "id_ed25519"
        ssh_key.parent.mkdir()
        ssh_key.write_text("the user's SSH key\n")
        tls_key = service.config_dir / "tls_private_key.pem"
        service.cache_dir.mkdir(parents=True, exist_ok=True)
        (service.log_dir / "link-to-key.log").symlink_to(tls_key)
        (service.cache_dir / "link-to-ssh").symlink_to(ssh_key)
        (service.cache_dir / "linked-folder").symlink_to(ssh_key.parent)
        os.link(tls_key, service.log_dir / "hard-link.log")
        (service.cache_dir / "cached.pem").write_text("a file of the cache\n")
        archive = service.work / "report.zip"
        run = subprocess.run([save_diagnostics_run, str(archive)], env=service.environment(), capture_output=True,
                             text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        with zipfile.ZipFile(archive) as zipped:
            names = sorted(zipped.namelist())
            contents = b"".join(zipped.read(name) for name in names)
        assert names == ["cache/Thorneval/Qo Zizurada/cached.pem",
                         "data/Thorneval/Qo Zizurada/logs/vesk-core_rCURRENT.log"], names
        assert b"PRIVATE KEY" not in contents and b"SSH key" not in contents


async def linked_browser_folders_are_not_written_through():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-browser-links-") as work:
        service = VeskService(binary, work)
        elsewhere = Path(work) / "elsewhere"
        # Firefox's folder and Chromium's ~/.pki swapped for links, a profile whose
        # database file has a second name elsewhere, and one plain profile.
        make_database(elsewhere / "firefox" / "p1")
        (elsewhere / "firefox" / "profiles.ini").write_text("[Profile0]\nPath=p1\n")
        (service.home / ".mozilla").mkdir()
        (service.home / ".mozilla" / "firefox").symlink_to(elsewhere / "firefox")
        make_database(elsewhere / "pki" / "nssdb")
        (service.home / ".pki").symlink_to(elsewhere / "pki")
        profiles = service.config_home / "mozilla" / "firefox"
        make_database(elsewhere / "hard")
        make_database(profiles / "hard-linked")
        os.remove(profiles / "hard-linked" / "cert9.db")
        os.link(elsewhere / "hard" / "cert9.db", profiles / "hard-linked" / "cert9.db")
        make_database(profiles / "plain")
        (profiles / "profiles.ini").write_text("[Profile0]\nPath=plain\n[Profile1]\nPath=hard-linked\n")
        outside = {folder: database_state(folder)
                   for folder in (elsewhere / "firefox" / "p1", elsewhere / "pki" / "nssdb", elsewhere / "hard")}
        run_once(service)
        for folder, before in outside.items():
            assert database_state(folder) == before, folder
            assert not our_nicknames(folder), folder
        assert len(our_nicknames(profiles / "plain")) == 1
        assert len(our_nicknames(service.data_home / "pki" / "nssdb")) == 1


WRAPPER = """#!/bin/sh
# Swaps the service's authority file for a stranger's just before certutil reads what
# it was handed, as another process could.
cp '{stranger}' '{authority}'
previous=''
for argument in "$@"; do
  if [ "$previous" = -i ]; then echo "$argument" >> '{handed}'; fi
  previous=$argument
done
exec {certutil} "$@"
"""


async def a_file_swapped_under_certutil_never_reaches_a_database():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-swap-") as work:
        service = VeskService(binary, work)
        database = service.data_home / "pki" / "nssdb"
        run_once(service)
        own = service.ca_file.read_text()
        nickname, = our_nicknames(database)
        stranger = stranger_authority(Path(work))
        (Path(work) / "stranger-file.pem").write_text(stranger)

        # Another authority under the service's own nickname: judged by its bytes, replaced.
        certutil("-D", "-d", f"sql:{database}", "-n", nickname)
        certutil("-A", "-d", f"sql:{database}", "-n", nickname, "-t", "C,,", "-a", "-i",
                 str(Path(work) / "stranger-file.pem"))
        run_once(service)
        stored = certutil("-L", "-d", f"sql:{database}", "-n", nickname, "-a")
        assert fingerprints(stored) == fingerprints(own), "another authority kept under the service's nickname"

        # A process that swaps the file while certutil runs: the checked bytes are stored.
        certutil("-D", "-d", f"sql:{database}", "-n", nickname)
        bin_folder = Path(work) / "bin"
        bin_folder.mkdir()
        handed = Path(work) / "handed"
        real = subprocess.run(["sh", "-c", "command -v certutil"], capture_output=True, text=True).stdout.strip()
        wrapper = bin_folder / "certutil"
        wrapper.write_text(WRAPPER.format(stranger=Path(work) / "stranger-file.pem", authority=service.ca_file,
                                          handed=handed, certutil=real))
        wrapper.chmod(0o755)
        service.path_prefix = bin_folder
        run_once(service)
        service.path_prefix = None
        assert handed.exists(), "certutil was never handed a certificate"
        assert str(service.ca_file) not in handed.read_text().splitlines(), handed.read_text()
        stored = certutil("-L", "-d", f"sql:{database}", "-n", nickname, "-a")
        assert fingerprints(stored) == fingerprints(own), "a swapped file reached the database"


async def a_configuration_folder_of_another_owner_is_refused():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-foreign-") as work:
        service = VeskService(binary, work)
        database = service.data_home / "pki" / "nssdb"
        run_once(service)
        before = database_state(database)
        for path in [service.config_dir, *service.config_dir.iterdir()]:
            os.chown(path, STRANGER_UID, STRANGER_UID)
        service.start()
        try:
            wait_for_more(service, "No TLS key: browsers' certificate databases are left as they are", 0)
            error = (f"TLS key not used: {service.config_dir} belongs to uid {STRANGER_UID}, not to this user "
                     f"(uid {os.geteuid()})")
            lines = [line for line in service.log_text().splitlines() if line.endswith(error)]
            assert len(lines) == 1 and " ERROR vesk_core::server::tls:" in lines[0], service.tail()
            assert refused_handshake(service.port) is not None
        finally:
            assert service.stop() == 0
        assert database_state(database) == before


def can_give_files_away():
    """Whether this process may give a file to another uid (root, not in a user namespace)."""
    with tempfile.NamedTemporaryFile() as probe:
        try:
            os.chown(probe.name, STRANGER_UID, STRANGER_UID)
            return True
        except OSError:
            return False


def main():
    global binary, save_diagnostics_run
    binary, save_diagnostics_run = sys.argv[1], sys.argv[2]
    if "--foreign-owner" in sys.argv[3:]:
        if not can_give_files_away():
            print("skipped: giving the configuration folder to another uid needs root")
            return SKIPPED
        checks = [a_configuration_folder_of_another_owner_is_refused]
    else:
        checks = [everything_it_makes_is_private_under_umask_000, a_planted_log_link_is_left_alone,
                  diagnostics_take_no_links_and_no_second_names, linked_browser_folders_are_not_written_through,
                  a_file_swapped_under_certutil_never_reaches_a_database]
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-private-") as work:
        return run_checks(VeskService(binary, work), checks, timeout=120)


if __name__ == "__main__":
    sys.exit(main())
