# Shorthands for ./run, the two commands of the README, and for a plain build.
.PHONY: all build demo test clean

all: build

build:
	@./run build

demo:
	@./run demo

test:
	@./run test

clean:
	rm -rf build build-ci build-sanitize
