"""Starting, measuring and stopping the servers; the peers' configs go to a temp dir."""

import os
import resource
import signal
import socket
import subprocess
import time

from http_exchange import fetchStatus
from workload import BOOT_PATH, SERVER_CPUS, SERVER_THREADS, cpuText


def freePort(preferred=0):
    """A TCP port free on every local address (the service listens on all of them)."""
    family = socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET
    for candidate in (preferred, 0):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", candidate))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def processTree(root):
    """The process and all its descendants (nginx workers, for instance)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    tree, frontier = [root], [root]
    while frontier:
        children = [p for p, pp in parents.items() if pp in frontier]
        tree += children
        frontier = children
    return tree


def statusSum(root, field):
    """A number field of /proc/<pid>/status (VmRSS, Threads) summed over the process tree."""
    total = 0
    for pid in processTree(root):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpuSeconds(root):
    """User and system time the process tree has used so far (its live processes)."""
    ticks = 0
    for pid in processTree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, name, command, port, log, accessLog=None):
        self.name, self.command, self.port, self.log = name, command, port, log
        self.accessLog = accessLog
        self.process = None

    def start(self):
        # On the servers' cores (taskset runs the server in its own place, same pid), in a
        # session of its own, so that stopping it signals its whole group: lighttpd's workers
        # too.
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(["taskset", "-c", cpuText(SERVER_CPUS)]
                                            + self.command, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start; see {self.log}")
            if fetchStatus(self.port, BOOT_PATH) == 200:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not answer the boot query within 15 s; see {self.log}")

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, sig)
                self.process.wait(timeout=10)
                return
            except ProcessLookupError:
                self.process.wait(timeout=10)
                return
            except subprocess.TimeoutExpired:
                continue

    def running(self):
        return self.process is not None and self.process.poll() is None

    def rss(self):
        return statusSum(self.process.pid, "VmRSS")

    def threads(self):
        return statusSum(self.process.pid, "Threads")

    def pids(self):
        return processTree(self.process.pid)

    def accessLines(self):
        """Lines in the access log (None without one): shows the duty was done."""
        if self.accessLog is None or not os.path.exists(self.accessLog):
            return None
        lines = 0
        with open(self.accessLog, "rb") as f:
            while block := f.read(1 << 20):
                lines += block.count(b"\n")
        return lines


# The peers come in two sets. "As fast as they go": no access log, each server's own defaults for
# file status. "Same duties": what the service does for every request besides answering it, so the
# comparison is fair. Each writes an access-log line per request, in its default format, to a
# file in the run's temp dir, and keeps no stale file status (lighttpd's stat cache off; nginx has
# no open-file cache unless configured, and none is; h2o runs as it comes).
FAST, DUTIES = "as fast as they go", "same duties"
DUTIES_SUFFIX = "+duties"
# The service built with install-once on (INSTALL_STATE_DIR set: each boot query for a machine
# with a kickstart also looks for its record file): no peer, so never the best of a set, but its
# ratios print beside the service's in the boot-query rows.
INSTALL_ONCE = "service, install-once on"

# Workers = the servers' cores (as the service's loops), listings on, and time-outs of an hour, so that they hold idle and slow
# connections the way the service (which has none) does.
NGINX_CONF = """{nginxUser}worker_processes {cores};
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 32768; }}
http {{
    access_log {accessLog};
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 3600s;
    keepalive_requests 1000000000;
    client_header_timeout 3600s;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    types {{ application/json json; text/html html; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {fixtures};
        autoindex on;
        location /v1/boot/ {{ default_type application/json; }}
    }}
}}
"""

# Without an access-log line h2o keeps none. h2o has no sendfile switch; it reads files itself.
H2O_CONF = """listen:
  host: 127.0.0.1
  port: {port}
num-threads: {cores}
max-connections: 65536
http1-request-timeout: 3600
pid-file: {prefix}/h2o.pid
error-log: {prefix}/error.log
{accessLog}{h2oUser}hosts:
  "127.0.0.1:{port}":
    paths:
      "/":
        file.dir: {fixtures}
        file.dirlisting: ON
      "/v1/boot":
        file.dir: {fixtures}/v1/boot
        file.mime.setdefaulttype: application/json
"""


# lighttpd: `server.max-worker` forks that many worker processes beside the master (stopping
# it signals its whole process group: it runs in a session of its own, as every server here). Descriptors and connections per process follow the limit this process runs with
# (lighttpd wants at most half its descriptors as connections). Requests per keep-alive
# connection are a 16-bit setting: 65535 is its highest. Started as root without
# `server.username`, it stays root. Its network back-end is sendfile (Linux's default, named).
LIGHTTPD_CONF = """server.modules = ( "mod_dirlisting"{accessModule} )
server.document-root = "{fixtures}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{prefix}/error.log"
server.upload-dirs = ( "{prefix}" )
server.max-worker = {cores}
server.max-fds = {files}
server.max-connections = {connections}
server.listen-backlog = 4096
server.network-backend = "sendfile"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 3600
server.max-read-idle = 3600
server.max-write-idle = 3600
dir-listing.activate = "enable"
mimetype.assign = ( ".json" => "application/json", ".html" => "text/html",
                    "" => "application/octet-stream" )
$HTTP["url"] =^ "/v1/boot/" {{ mimetype.assign = ( "" => "application/json" ) }}
{dutyLines}"""

# What each peer's config gains in the "same duties" set, by template field (the access log's
# path filled in); the "as fast as they go" set gets the first value.
DUTY_FIELDS = {
    "nginx": {"accessLog": ("off", "{log}")},
    "h2o": {"accessLog": ("", "access-log: {log}\n")},
    "lighttpd": {"accessModule": ("", ', "mod_accesslog"'),
                 "dutyLines": ("", 'accesslog.filename = "{log}"\n'
                                'server.stat-cache-engine = "disable"\n')},
}


def peerServer(tmp, kind, template, fixtures, command, duties):
    """Writes the peer's config into its own directory under `tmp`, never the system's."""
    port = freePort()
    name = kind + (DUTIES_SUFFIX if duties else "")
    prefix = os.path.join(tmp, name)
    os.makedirs(prefix)
    conf = os.path.join(prefix, kind + ".conf")
    log = os.path.join(prefix, "access.log")
    fields = {key: pair[1 if duties else 0].format(log=log) for key, pair in DUTY_FIELDS[kind].items()}
    with open(conf, "w") as f:
        # Started as root, nginx and h2o would hand their workers to an account that may not
        # reach the fixtures (a checkout under /root, say); the service runs as the caller too.
        root = os.geteuid() == 0
        files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        f.write(template.format(prefix=prefix, port=port, fixtures=fixtures, cores=SERVER_THREADS,
                                files=files, connections=files // 2,
                                nginxUser="user root;\n" if root else "",
                                h2oUser="user: root\n" if root else "", **fields))
    # -p: nginx's own prefix, for the paths its config leaves relative.
    command = [part.format(prefix=prefix) for part in command]
    return Server(name, command + [conf], port, os.path.join(prefix, "stderr.log"),
                  log if duties else None)


PEER_COMMANDS = [
    ("nginx", NGINX_CONF, ["nginx", "-p", "{prefix}", "-c"]),
    ("h2o", H2O_CONF, ["h2o", "-c"]),
    # -D: in the foreground, so that stopping it is stopping this process (it stops its workers).
    ("lighttpd", LIGHTTPD_CONF, ["lighttpd", "-D", "-f"]),
]


def peerSets(tmp, fixtures):
    """{set name: {server name: Server}} for both sets of peers."""
    return {label: {kind + (DUTIES_SUFFIX if duties else ""):
                    peerServer(tmp, kind, template, fixtures, command, duties)
                    for kind, template, command in PEER_COMMANDS}
            for label, duties in ((FAST, False), (DUTIES, True))}
