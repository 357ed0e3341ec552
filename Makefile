# Every target installs what it needs first (scripts/install-deps.sh skips what is present).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
ARGS ?=

.PHONY: deps build run test lint bench fuzz soak demo install package test-package clean

deps:
	@scripts/install-deps.sh

$(RELEASE_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTUNNEL_TESTS=OFF -DTUNNEL_BENCH=ON

build: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) -j $(JOBS)

PREFIX ?= /usr/local
# DESTDIR, when set, is honoured by cmake --install as by any make install.
install: build
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# The Debian package of the release build, checked by lintian. Only what the package holds is
# built: the benchmarks and the soak run of the release tree are not needed for it.
PACKAGE_TARGETS := tunnel-agent tunnel-server tunnel_docs
package: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(PACKAGE_TARGETS)
	rm -f $(RELEASE_DIR)/*.deb
	cd $(RELEASE_DIR) && cpack -G DEB
	lintian --fail-on error $(RELEASE_DIR)/*.deb

# The package unpacked into a scratch root: both programs start, the unit verifies.
test-package: package
	scripts/test-package.sh $(RELEASE_DIR)/*.deb

run: build
	./$(RELEASE_DIR)/cmd/agent/tunnel-agent $(ARGS)

$(TEST_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTUNNEL_SANITIZE=ON \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

test: deps $(TEST_DIR)/CMakeCache.txt
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900
	scripts/lint.sh $(TEST_DIR)
	$(MAKE) --no-print-directory test-package

# clang-tidy's naming check over the project's sources, from the test build's compile commands
# (configuring is enough; see scripts/lint.sh).
lint: deps $(TEST_DIR)/CMakeCache.txt
	scripts/lint.sh $(TEST_DIR)

# The release programs under injected faults and mixed traffic for SOAK_MINUTES; writes
# RELIABILITY.md and fails when a fault was not survived or the agent's resources grew.
SOAK_MINUTES ?= 30
soak: build
	./$(RELEASE_DIR)/soak/soak --agent $(RELEASE_DIR)/cmd/agent/tunnel-agent \
	  --server $(RELEASE_DIR)/cmd/server/tunnel-server --minutes $(SOAK_MINUTES) \
	  --out RELIABILITY.md --commit "$$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"

demo: build
	scripts/demo.sh $(RELEASE_DIR)

bench: build
	@if [ -x bench/run.sh ]; then bench/run.sh $(RELEASE_DIR); else echo "no benchmarks yet"; fi

$(FUZZ_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DTUNNEL_TESTS=OFF -DTUNNEL_FUZZ=ON -DTUNNEL_SANITIZE=ON

FUZZ_SECONDS ?= 60
# Each target starts from its seed corpus in fuzz/corpus; what it finds goes to a copy under the
# build folder, so a run never writes into the repository.
fuzz: deps $(FUZZ_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for f in $(FUZZ_DIR)/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename "$$f"); echo "== $$name"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  if [ -d fuzz/corpus/$$name ]; then cp -n fuzz/corpus/$$name/* $(FUZZ_DIR)/corpus/$$name/ 2>/dev/null || true; fi; \
	  "$$f" $(FUZZ_DIR)/corpus/$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/$$name- 2>&1 | tail -n 20; \
	  [ $${PIPESTATUS[0]} -eq 0 ] || exit 1; done

clean:
	rm -rf build
