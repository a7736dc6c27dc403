# Shorthands for ./run, the two commands of the README, and for a plain build.
.PHONY: all build demo test package clean

all: build

build:
	@./run build

demo:
	@./run demo

test:
	@./run test

package:
	@./run package

clean:
	rm -rf build build-ci build-sanitize build-package
