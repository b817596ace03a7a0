# Thin front over CMake: dependencies -> configure -> build -> run / test.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test sanitize tsan clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The desktop application where there is a display, else the console front (a headless machine).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec $(BUILD)/app/tolvane-assistant; \
	else exec $(BUILD)/app/tolvane-hand; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of their own.
sanitize:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF"

# The concurrent modules' tests (rt, tunnel with the runner, transfer, jobs, terminals, the agent
# process's end-to-end tests, and the desktop shell's logic: event pump, click-wait gate,
# single-instance guard) under ThreadSanitizer, in a build folder of their own. Only Asio's own headers
# are suppressed (tests/support/tsan.supp); a report in the agent's code fails the run.
TSAN_BUILD = build-tsan
TSAN_TARGETS = test_rt test_tunnel test_transfer test_jobs test_term test_agent test_e2e test_shell
TSAN_LABELS = ^(rt|tunnel|transfer|jobs|term|agent|e2e|shell)$$

tsan:
	$(MAKE) configure BUILD=$(TSAN_BUILD) BUILD_TYPE=RelWithDebInfo CMAKE_FLAGS="-DTOLVANE_TSAN=ON -DTOLVANE_BENCH=OFF"
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/support/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -L '$(TSAN_LABELS)' -E '_NOT_BUILT$$'

clean:
	rm -rf $(BUILD) build-asan $(TSAN_BUILD)
