# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is needed, builds, and starts the window (needs a display)
#   make test  installs what is needed, builds, and runs every test (starts Xvfb itself)
# and one for a Debian package of the release build:
#   make package  writes build/release/brisklane_<version>_<arch>.deb
.PHONY: run test deps build package clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release

run: build
	./build/release/brisklane

package: build
	cmake --build --preset release --target package

test: deps
	bash scripts/test.sh

clean:
	rm -rf build
