# Thin wrapper over the CMake presets: `make demo` and `make test` are the two quick-start commands.
.PHONY: all build demo test clean

all: build

build:
	cmake --preset default
	cmake --build --preset default

demo: build
	bash tools/demo.sh build

# The whole suite twice: a g++ build with warnings as errors, then a clang build under
# AddressSanitizer and UndefinedBehaviorSanitizer that also runs the bounded fuzz targets.
test:
	cmake --workflow --preset ci
	cmake --workflow --preset sanitize

clean:
	rm -rf build build-ci build-sanitize
