/*
 * Turns the deployment's site configuration into one a test can run, starts nginx on it and waits
 * until it serves. Start writes the rewritten site file and a small main configuration into a
 * fresh temporary directory, launches the child through Process, and polls the error log for the
 * line that marks a started worker. The object owns both the child and the directory, so the
 * destructor ends the child before it deletes the files.
 */
#include "tests/support/nginx.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/env.hpp"

namespace tunnel::testsupport {

namespace {

const char* kBinary = "/usr/sbin/nginx";

// Gives an empty string for a file that cannot be opened. Start relies on this to reject a bad
// site_conf and to poll an error log that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, since an empty string matches at every position.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::unique_ptr<Nginx> Nginx::Start(const Options& options) {
  if (::access(kBinary, X_OK) != 0) {
    std::fprintf(stderr, "nginx: %s is not installed\n", kBinary);
    return nullptr;
  }
  std::string site = ReadFile(options.site_conf);
  if (site.empty()) {
    std::fprintf(stderr, "nginx: cannot read %s\n", options.site_conf.c_str());
    return nullptr;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-nginx-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
  // From here on the object owns the directory, so a later return of nullptr also removes it.
  std::unique_ptr<Nginx> nginx(new Nginx);
  nginx->dir_ = tmpl;
  const std::string& dir = nginx->dir_;

  // A port picked this way may be taken by someone else before nginx binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    nginx->port_ = FreePort();
    // Each attempt needs a fresh copy, because the rewrite consumes the text that the port is
    // substituted for.
    std::string conf = site;
    ReplaceAll(conf, "    listen [::]:443 ssl;\n", "");
    ReplaceAll(conf, "listen 443 ssl;",
               "listen 127.0.0.1:" + std::to_string(nginx->port_) + " ssl;");
    ReplaceAll(conf, "tunnel.example.org", options.domain);
    ReplaceAll(conf, "/etc/tunnel-server/fullchain.pem", options.cert_file);
    ReplaceAll(conf, "/etc/tunnel-server/privkey.pem", options.key_file);
    ReplaceAll(conf, "127.0.0.1:8001", "127.0.0.1:" + std::to_string(options.control_port));
    ReplaceAll(conf, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(options.public_port));
    std::ofstream(dir + "/site.conf", std::ios::trunc) << conf;

    std::ofstream main(dir + "/nginx.conf", std::ios::trunc);
    // As root, nginx would hand its workers to "nobody", who cannot write the temporary folders.
    if (::geteuid() == 0) main << "user root;\n";
    main << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << dir << "/body;\n"
         << "  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  include " << dir << "/site.conf;\n"
         << "}\n";
    main.close();

    // With daemon mode off the master stays our direct child, so Wait and Kill act on it.
    nginx->process_ = Process::Start({kBinary, "-p", dir, "-c", dir + "/nginx.conf", "-e",
                                      dir + "/error.log", "-g", "daemon off;"});
    if (!nginx->process_) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // nginx logs this line at notice level, which the info level set above lets through.
      if (ReadFile(dir + "/error.log").find("start worker process") != std::string::npos) {
        return nginx;
      }
      if (nginx->process_->Wait(std::chrono::milliseconds(20)).has_value()) break;  // it gave up
    }
    std::fprintf(stderr, "nginx did not start on port %u: %s\n%s\n", nginx->port_,
                 nginx->process_->Stderr().c_str(), nginx->ErrorLog().c_str());
    nginx->process_.reset();
  }
  return nullptr;
}

Nginx::~Nginx() {
  if (process_) {
    process_->Kill(SIGQUIT);  // the master stops its workers too
    if (!process_->Wait(std::chrono::seconds(10)).has_value()) process_->Kill(SIGKILL);
    process_.reset();
  }
  // With an error code, a failed removal is reported there and not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Nginx::ErrorLog() const {
  return ReadFile(dir_ + "/error.log");
}

}  // namespace tunnel::testsupport
