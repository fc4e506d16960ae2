#define FUSE_USE_VERSION 35
#include "devsim_fs.h"

#include <fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace devsim {

namespace {

enum class Kind {
    None,
    Root,
    I2c,
    GpioDir,
    GpioExport,
    GpioUnexport,
    GpioLine,
    GpioDirection,
    GpioValue,
    Control,
    PanelTxt,
    PanelBin,
    TransfersLog,
    StateJson,
};

struct Node {
    Kind kind = Kind::None;
    int number = -1;  // bus or GPIO line
};

struct Handle {
    Node node;
    int address = 0;       // i2c-dev binds per open file; 0 until I2C_SLAVE succeeds
    std::string snapshot;  // read-only files are read as they were at open
    std::string pending;   // control writes not yet complete
};

std::map<uint64_t, Handle> g_handles;  // guarded by FsContext::mutex
uint64_t g_next_handle = 1;
const time_t g_start = time(nullptr);

FsContext& ctx() { return *static_cast<FsContext*>(fuse_get_context()->private_data); }

bool parse_number(const std::string& s, const char* prefix, int* out) {
    const size_t n = strlen(prefix);
    if (s.compare(0, n, prefix) != 0 || s.size() == n || s.size() > n + 5) return false;
    int v = 0;
    for (size_t i = n; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    // "gpio007" is not a name the kernel makes
    if (s.size() > n + 1 && s[n] == '0') return false;
    *out = v;
    return true;
}

Node resolve(const Camera& cam, const std::string& path) {
    static const std::map<std::string, Kind> kFixed = {
        {"/", Kind::Root},
        {"/gpio", Kind::GpioDir},
        {"/gpio/export", Kind::GpioExport},
        {"/gpio/unexport", Kind::GpioUnexport},
        {"/control", Kind::Control},
        {"/panel.txt", Kind::PanelTxt},
        {"/panel.bin", Kind::PanelBin},
        {"/transfers.log", Kind::TransfersLog},
        {"/state.json", Kind::StateJson},
    };
    auto it = kFixed.find(path);
    if (it != kFixed.end()) return Node{it->second, -1};
    int n = -1;
    if (parse_number(path, "/i2c-", &n)) return cam.has_bus(n) ? Node{Kind::I2c, n} : Node{};
    if (path.compare(0, 10, "/gpio/gpio") == 0) {
        const size_t next = path.find('/', 6);
        const std::string line =
            path.substr(6, next == std::string::npos ? std::string::npos : next - 6);
        if (!parse_number(line, "gpio", &n) || !cam.gpio().exported(n)) return Node{};
        if (next == std::string::npos) return Node{Kind::GpioLine, n};
        const std::string attr = path.substr(next + 1);
        if (attr == "direction") return Node{Kind::GpioDirection, n};
        if (attr == "value") return Node{Kind::GpioValue, n};
    }
    return Node{};
}

bool is_dir(Kind k) { return k == Kind::Root || k == Kind::GpioDir || k == Kind::GpioLine; }
bool writable(Kind k) {
    return k == Kind::I2c || k == Kind::GpioExport || k == Kind::GpioUnexport ||
           k == Kind::GpioDirection || k == Kind::GpioValue || k == Kind::Control;
}
bool readable(Kind k) { return k != Kind::GpioExport && k != Kind::GpioUnexport; }

std::string gpio_file(const Node& node) {
    switch (node.kind) {
        case Kind::GpioExport:
            return "export";
        case Kind::GpioUnexport:
            return "unexport";
        case Kind::GpioDirection:
            return "gpio" + std::to_string(node.number) + "/direction";
        case Kind::GpioValue:
            return "gpio" + std::to_string(node.number) + "/value";
        default:
            return "";
    }
}

// Content of a file that is generated whole; empty for the others.
std::string content(FsContext& c, const Node& node) {
    const Camera& cam = *c.camera;
    switch (node.kind) {
        case Kind::PanelTxt:
            return picture_to_text(cam.picture());
        case Kind::PanelBin: {
            const auto& ram = cam.display().ram();
            return std::string(reinterpret_cast<const char*>(ram.data()), ram.size());
        }
        case Kind::TransfersLog:
            return cam.transfers_log();
        case Kind::StateJson:
            return cam.state_json();
        case Kind::Control:
            return c.last_control_message;
        case Kind::GpioDirection:
            return cam.gpio().read_direction(node.number);
        case Kind::GpioValue:
            return cam.gpio().read_value(node.number);
        default:
            return "";
    }
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    const Node node = resolve(*c.camera, path);
    if (node.kind == Kind::None) return -ENOENT;
    memset(st, 0, sizeof *st);
    st->st_uid = 0;
    st->st_gid = 0;
    st->st_atime = st->st_mtime = st->st_ctime = g_start;
    if (is_dir(node.kind)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    st->st_nlink = 1;
    switch (node.kind) {
        case Kind::I2c:
            st->st_mode = S_IFREG | 0660;
            break;
        case Kind::GpioExport:
        case Kind::GpioUnexport:
            st->st_mode = S_IFREG | 0200;
            break;
        case Kind::GpioDirection:
        case Kind::GpioValue:
            st->st_mode = S_IFREG | 0644;
            st->st_size = 4096;  // what sysfs reports for its attributes
            break;
        case Kind::Control:
            st->st_mode = S_IFREG | 0644;
            st->st_size = static_cast<off_t>(c.last_control_message.size());
            break;
        case Kind::TransfersLog:
            // The record grows large; its size is known without a copy.
            st->st_mode = S_IFREG | 0444;
            st->st_size = static_cast<off_t>(c.camera->transfers_log().size());
            break;
        default:
            st->st_mode = S_IFREG | 0444;
            st->st_size = static_cast<off_t>(content(c, node).size());
            break;
    }
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    const Node node = resolve(*c.camera, path);
    if (!is_dir(node.kind)) return node.kind == Kind::None ? -ENOENT : -ENOTDIR;
    auto add = [&](const std::string& name) {
        (void)fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    };
    add(".");
    add("..");
    if (node.kind == Kind::Root) {
        for (int bus : c.camera->profile().buses) add("i2c-" + std::to_string(bus));
        for (const char* n :
             {"gpio", "control", "panel.txt", "panel.bin", "transfers.log", "state.json"})
            add(n);
    } else if (node.kind == Kind::GpioDir) {
        add("export");
        add("unexport");
        for (int g : c.camera->gpio().exported_lines()) add("gpio" + std::to_string(g));
    } else {
        add("direction");
        add("value");
    }
    return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    const Node node = resolve(*c.camera, path);
    if (node.kind == Kind::None) return -ENOENT;
    if (is_dir(node.kind)) return -EISDIR;
    const int mode = fi->flags & O_ACCMODE;
    if (mode != O_RDONLY && !writable(node.kind)) return -EACCES;
    if (mode != O_WRONLY && !readable(node.kind)) return -EACCES;
    Handle h;
    h.node = node;
    if (node.kind == Kind::PanelTxt || node.kind == Kind::PanelBin ||
        node.kind == Kind::TransfersLog || node.kind == Kind::StateJson)
        h.snapshot = content(c, node);
    const uint64_t id = g_next_handle++;
    g_handles[id] = std::move(h);
    fi->fh = id;
    // Every read and write must reach the simulation: no page cache.
    fi->direct_io = 1;
    if (node.kind == Kind::I2c) fi->nonseekable = 1;
    return 0;
}

int fs_release(const char*, struct fuse_file_info* fi) {
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    g_handles.erase(fi->fh);
    return 0;
}

// A read or write on an I2C node returns once its transfer is over on the
// modelled bus, as i2c-dev returns once the adapter has finished. The wait
// happens without the lock: the other buses, the frame thread and the
// control files carry on meanwhile.
void wait_for_bus(const FsContext& c, double until) {
    if (until <= 0) return;
    std::this_thread::sleep_until(c.epoch +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(until)));
}

// When the bus of an I2C transfer just made is free again; 0 when the bus
// takes no time.
double bus_end(const FsContext& c, int bus) {
    return c.camera->bus_khz() ? c.camera->bus_free_at(bus) : 0;
}

int copy_out(const std::string& text, char* buf, size_t size, off_t off) {
    if (off < 0 || static_cast<size_t>(off) >= text.size()) return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(off));
    memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
}

int fs_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    FsContext& c = ctx();
    std::unique_lock<std::mutex> lock(c.mutex);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return -EBADF;
    Handle& h = it->second;
    switch (h.node.kind) {
        case Kind::I2c: {
            const int bus = h.node.number;
            const long rc = c.camera->read(bus, h.address, reinterpret_cast<uint8_t*>(buf), size);
            const double until = bus_end(c, bus);
            lock.unlock();
            wait_for_bus(c, until);
            return static_cast<int>(rc);
        }
        case Kind::GpioExport:
        case Kind::GpioUnexport:
            return -EIO;
        case Kind::PanelTxt:
        case Kind::PanelBin:
        case Kind::TransfersLog:
        case Kind::StateJson:
            return copy_out(h.snapshot, buf, size, off);
        default: {
            if ((h.node.kind == Kind::GpioDirection || h.node.kind == Kind::GpioValue) &&
                !c.camera->gpio().exported(h.node.number))
                return -ENODEV;  // the line was unexported while this file was open
            return copy_out(content(c, h.node), buf, size, off);
        }
    }
}

// Applies what a writer has sent to the control file once it is complete:
// a command is complete at once, a profile when it parses as JSON.
int apply_control(FsContext& c, Handle& h, bool final) {
    const size_t first = h.pending.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        h.pending.clear();
        return 0;
    }
    if (h.pending[first] == '{' && !final && !nlohmann::json::accept(h.pending)) return 0;
    std::string message;
    const int rc = c.camera->control(h.pending, &message);
    h.pending.clear();
    c.last_control_message = (rc == 0 ? "ok: " : "error: ") + message + "\n";
    (void)fprintf(stderr, "devsim: control: %s", c.last_control_message.c_str());
    return rc;
}

int fs_write(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) {
    FsContext& c = ctx();
    std::unique_lock<std::mutex> lock(c.mutex);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return -EBADF;
    Handle& h = it->second;
    switch (h.node.kind) {
        case Kind::I2c: {
            const int bus = h.node.number;
            const long rc =
                c.camera->write(bus, h.address, reinterpret_cast<const uint8_t*>(buf), size);
            const double until = bus_end(c, bus);
            lock.unlock();
            wait_for_bus(c, until);
            return static_cast<int>(rc);
        }
        case Kind::GpioExport:
        case Kind::GpioUnexport:
        case Kind::GpioDirection:
        case Kind::GpioValue: {
            if (h.node.kind != Kind::GpioExport && h.node.kind != Kind::GpioUnexport &&
                !c.camera->gpio().exported(h.node.number))
                return -ENODEV;
            const int rc = c.camera->gpio_write(gpio_file(h.node), std::string(buf, size));
            return rc < 0 ? rc : static_cast<int>(size);
        }
        case Kind::Control: {
            h.pending.append(buf, size);
            if (h.pending.size() > (1u << 20)) {
                h.pending.clear();
                return -EFBIG;
            }
            const int rc = apply_control(c, h, false);
            return rc < 0 ? rc : static_cast<int>(size);
        }
        default:
            return -EACCES;
    }
}

int fs_flush(const char*, struct fuse_file_info* fi) {
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end() || it->second.node.kind != Kind::Control) return 0;
    return apply_control(c, it->second, true);
}

int fs_truncate(const char* path, off_t, struct fuse_file_info*) {
    // Shells open with O_TRUNC before writing to sysfs-like files; there is
    // nothing to truncate, but the open must not fail.
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    const Node node = resolve(*c.camera, path);
    if (node.kind == Kind::None) return -ENOENT;
    return writable(node.kind) ? 0 : -EACCES;
}

int fs_ioctl(const char*, unsigned int cmd, void* arg, struct fuse_file_info* fi,
             unsigned int flags, void*) {
    if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
    FsContext& c = ctx();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = g_handles.find(fi->fh);
    if (it == g_handles.end()) return -EBADF;
    Handle& h = it->second;
    if (h.node.kind != Kind::I2c) return -ENOTTY;
    // The i2c-dev requests used here are _IO-style: the argument is the
    // value itself, which FUSE passes through untouched.
    const auto value = reinterpret_cast<uintptr_t>(arg);
    switch (cmd) {
        case kI2cSlave:
        case kI2cSlaveForce: {
            const int rc = c.camera->bind(h.node.number, value, cmd == kI2cSlaveForce);
            if (rc == 0) h.address = static_cast<int>(value);
            return rc;
        }
        case kI2cRetries:
        case kI2cTimeout:
        case kI2cPec:
            return 0;
        case kI2cTenBit:
            return value ? -EINVAL : 0;  // the camera's adapters are 7-bit only
        default:
            return -ENOTTY;
    }
}

void* fs_init(struct fuse_conn_info*, struct fuse_config* cfg) {
    // GPIO lines come and go with export/unexport and every file's content
    // is live: the kernel must ask every time.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    return fuse_get_context()->private_data;
}

}  // namespace

const fuse_operations* devsim_operations() {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.getattr = fs_getattr;
        o.readdir = fs_readdir;
        o.open = fs_open;
        o.release = fs_release;
        o.read = fs_read;
        o.write = fs_write;
        o.flush = fs_flush;
        o.truncate = fs_truncate;
        o.ioctl = fs_ioctl;
        o.init = fs_init;
        return o;
    }();
    return &ops;
}

}  // namespace devsim
