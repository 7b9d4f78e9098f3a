# The two entry points README.md documents. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test demo bench fuzz format clean

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake --preset default >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/include-graph
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Builds only the command line and the sample database, not the tests and benchmarks.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillhaven-cli sample-db
	@$(BUILD)/tools/quillhaven-cli serve $(if $(PORT),--port $(PORT)) $(BUILD)/tools/sample.db

bench: build
	@bench/run-all $(BUILD)

# A longer run of the shell fuzz test than `make test` does: FUZZ_COUNT statements from
# FUZZ_SEED (a new seed each run unless given).
FUZZ_COUNT ?= 20000
FUZZ_SEED ?= $(shell date +%s)
fuzz: build
	@echo "shell fuzz: $(FUZZ_COUNT) statements, seed $(FUZZ_SEED)"
	@QUILLHAVEN_FUZZ_COUNT=$(FUZZ_COUNT) QUILLHAVEN_FUZZ_SEED=$(FUZZ_SEED) \
		$(BUILD)/tests/integration_backends --gtest_filter='ShellFuzz.*'

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
