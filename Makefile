# The two entry points README.md documents. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test demo app screenshots bench fuzz format clean package

deps:
	@scripts/install-deps

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake --preset default >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/include-graph
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Builds only the command line and the sample database, not the tests and benchmarks; serves
# on 5432 or, when that is taken, the first free port above it (the line printed says which).
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillhaven-cli sample-db
	@$(BUILD)/tools/quillhaven-cli serve --port $(or $(PORT),auto) $(BUILD)/tools/sample.db

# Builds the tray application and starts it (the panel opens next to the tray icon, or as a
# window where there is no tray).
app: build
	@$(BUILD)/Quillhaven/quillhaven

# Every page of the panel in a light and a dark palette, as PNG files under the build folder.
screenshots: build
	@QT_QPA_PLATFORM=offscreen $(BUILD)/Quillhaven/quillhaven-screenshots $(BUILD)/screenshots

# A Debian package of both programs, their desktop files, completions and manual pages, in the
# build folder; install it with `sudo apt install ./build/quillhaven_*.deb`.
package: build
	@cd $(BUILD) && cpack -G DEB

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
