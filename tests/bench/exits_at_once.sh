#!/bin/sh
# A window program that ends at once, as one that crashes at its start does.
exit 3
