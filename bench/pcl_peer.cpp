// PCL side of bench/peers.py: reads one request per line from stdin and prints the seconds the PCL call
// took (file loading excluded). Request: <stage> <file_a> <file_b or -> <threads> <parameter>; a file is
// "path:columns" of raw float32 rows (x y z, or x y z nx ny nz). Built by peers.py when the PCL headers
// are installed.
#include <pcl/features/fpfh_omp.h>
#include <pcl/features/normal_3d_omp.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using Normals = pcl::PointCloud<pcl::Normal>;

// Holds the points and normals of one file. normals stays empty for three-column files.
struct Loaded {
    Cloud::Ptr points{new Cloud};
    Normals::Ptr normals{new Normals};
};

// Results are cached under the whole "path:columns" string, so a file named by many requests is
// read only once. Entries of a std::map keep their address, so the returned reference stays valid.
// The split uses the last colon, so "a:b.bin:6" reads "a:b.bin" with 6 columns.
static Loaded& load(const std::string& source) {
    static std::map<std::string, Loaded> cache;
    auto it = cache.find(source);
    if (it != cache.end()) return it->second;
    const size_t colon = source.rfind(':');
    const std::string path = source.substr(0, colon);
    const int cols = std::stoi(source.substr(colon + 1));
    // Opening at the end lets tellg give the file size in bytes. A 48-byte file gives 12 floats.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> data(static_cast<size_t>(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
    // The entry is created only after the read, holding empty clouds that the loop then fills.
    Loaded& l = cache[source];
    // Integer division drops a trailing partial row. For example, 14 floats with 6 columns give 2
    // rows.
    const size_t n = data.size() / cols;
    for (size_t i = 0; i < n; ++i) {
        const float* r = &data[i * cols];
        l.points->push_back(pcl::PointXYZ(r[0], r[1], r[2]));
        if (cols == 6) {
            pcl::Normal nm;
            nm.normal_x = r[3];
            nm.normal_y = r[4];
            nm.normal_z = r[5];
            l.normals->push_back(nm);
        }
    }
    return l;
}

static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Input, normals, a new search tree and the radius are all set before t0, so only compute is
// timed. The normals come from the file's last three columns.
static double fpfh(const Loaded& l, int threads, double radius) {
    pcl::FPFHEstimationOMP<pcl::PointXYZ, pcl::Normal, pcl::FPFHSignature33> est(threads);
    pcl::PointCloud<pcl::FPFHSignature33> out;
    est.setInputCloud(l.points);
    est.setInputNormals(l.normals);
    est.setSearchMethod(pcl::search::KdTree<pcl::PointXYZ>::Ptr(new pcl::search::KdTree<pcl::PointXYZ>));
    est.setRadiusSearch(radius);
    const auto t0 = std::chrono::steady_clock::now();
    est.compute(out);
    return seconds_since(t0);
}

// Loops until stdin closes and prints one number for each request line. A stage that matches
// nothing prints -1.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string stage, fa, fb;
        int threads = 1;
        double param = 0.0;
        in >> stage >> fa >> fb >> threads >> param;
        // The first file is loaded for every stage. The second one is loaded only by fpfh, so "-"
        // is never opened.
        const Loaded& a = load(fa);
        double s = -1.0;
        if (stage == "voxel") {
            pcl::VoxelGrid<pcl::PointXYZ> vg;
            Cloud out;
            vg.setInputCloud(a.points);
            vg.setLeafSize(static_cast<float>(param), static_cast<float>(param), static_cast<float>(param));
            const auto t0 = std::chrono::steady_clock::now();
            vg.filter(out);
            s = seconds_since(t0);
        } else if (stage == "kdtree") {
            pcl::KdTreeFLANN<pcl::PointXYZ> tree;
            // For this stage the timed work is the tree build itself, triggered by setInputCloud.
            const auto t0 = std::chrono::steady_clock::now();
            tree.setInputCloud(a.points);
            s = seconds_since(t0);
        } else if (stage == "normals_k" || stage == "normals_r") {
            pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> ne(threads);
            Normals out;
            // Unlike fpfh, the timing here also covers setting up the input and building the
            // search tree.
            const auto t0 = std::chrono::steady_clock::now();
            ne.setInputCloud(a.points);
            ne.setSearchMethod(pcl::search::KdTree<pcl::PointXYZ>::Ptr(new pcl::search::KdTree<pcl::PointXYZ>));
            // param is the neighbour count for normals_k, truncated so that 30.0 becomes 30, and
            // the search radius otherwise.
            if (stage == "normals_k")
                ne.setKSearch(static_cast<int>(param));
            else
                ne.setRadiusSearch(param);
            ne.compute(out);
            s = seconds_since(t0);
        } else if (stage == "fpfh") {
            // The time is the sum for both clouds. The second file's load runs between the two
            // timings, so it is not counted.
            s = fpfh(a, threads, param) + fpfh(load(fb), threads, param);
        }
        // Flushing after every answer lets the reading side get each result without waiting for
        // the buffer to fill.
        std::printf("%.9f\n", s);
        std::fflush(stdout);
    }
    return 0;
}
