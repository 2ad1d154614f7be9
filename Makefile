# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is needed, builds, and starts the window (needs a display)
#   make test  installs what is needed, builds, and runs every test (starts Xvfb itself)
.PHONY: run test deps build clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release

run: build
	./build/release/brisklane

test: deps
	bash scripts/test.sh

clean:
	rm -rf build
